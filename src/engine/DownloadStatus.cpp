// SPDX-License-Identifier: MIT
#include "engine/DownloadStatus.h"

#include <array>
#include <utility>

namespace nuvrel {
namespace {

// Translates a status to its text and back through one table that both lookups scan, so the two
// directions cannot disagree. A status added to the enum needs a row here and a larger array size.
constexpr std::array<std::pair<DownloadStatus, std::string_view>, 6> kRawValues{{
    {DownloadStatus::unknown, "unknown"},
    {DownloadStatus::queued, "queued"},
    {DownloadStatus::downloading, "downloading"},
    {DownloadStatus::paused, "paused"},
    {DownloadStatus::completed, "completed"},
    {DownloadStatus::failed, "failed"},
}};

}  // namespace

std::string_view rawValue(DownloadStatus status) {
  for (const auto& [value, raw] : kRawValues) {
    if (value == status) return raw;
  }
  // Reached by a status without a row; it then reads the same as `unknown`.
  return "unknown";
}

std::optional<DownloadStatus> downloadStatusFromRawValue(std::string_view raw) {
  for (const auto& [value, text] : kRawValues) {
    if (text == raw) return value;
  }
  return std::nullopt;
}

}  // namespace nuvrel
