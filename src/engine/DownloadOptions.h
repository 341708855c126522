// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>

#include "platform/URLSession.h"

namespace nuvrel {

// What a script may ask of one download beyond its URL, album and file name.
struct DownloadOptions {
  // The tallest variant of a stream to take (RESOLUTION's height, in lines); none: any.
  std::optional<int64_t> maxHeight;
  // The header fields its requests send to the URL's origin (checked by the caller).
  HTTPHeaderFields headers;
};

}  // namespace nuvrel
