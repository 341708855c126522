// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>

namespace nuvrel {

// What a script may ask of one download beyond its URL, album and file name.
struct DownloadOptions {
  // The tallest variant of a stream to take (RESOLUTION's height, in lines); none: any.
  std::optional<int64_t> maxHeight;
};

}  // namespace nuvrel
