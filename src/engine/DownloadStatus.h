// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvrel {

// The state of a download. `queued` belongs to the vocabulary that scripts see, though nothing
// in the system enters it; `paused` is a download the script paused.
enum class DownloadStatus { unknown, queued, downloading, paused, completed, failed };

// "unknown", "queued", "downloading", "paused", "completed", "failed".
std::string_view rawValue(DownloadStatus status);
// The status whose raw value equals `raw` exactly (case-sensitive, no trimming).
std::optional<DownloadStatus> downloadStatusFromRawValue(std::string_view raw);

}  // namespace nuvrel
