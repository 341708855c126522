// SPDX-License-Identifier: MIT
#include "platform/curl/CurlFreeSpace.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>

namespace nuvrel {
namespace {

// The folder itself, or the nearest parent that exists.
std::filesystem::path existing(std::filesystem::path folder) {
  std::error_code error;
  // Climbs until something exists or nothing is left: the root is its own parent, and a relative
  // "a/b" goes to "a", then to an empty path, for which the system calls fail and give nullopt.
  while (!folder.empty() && !std::filesystem::exists(folder, error) && folder != folder.parent_path()) {
    folder = folder.parent_path();
  }
  return folder;
}

}  // namespace

CurlFreeSpace::FileSystem CurlFreeSpace::realFileSystem() {
  FileSystem fileSystem;
  fileSystem.freeBytes = [](const std::filesystem::path& folder) -> std::optional<int64_t> {
    struct statvfs space {};
    if (::statvfs(existing(folder).c_str(), &space) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize. Both are
    // widened before the product, which could overflow a narrower type.
    return static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
  };
  fileSystem.device = [](const std::filesystem::path& folder) -> std::optional<uint64_t> {
    struct stat status {};
    if (::stat(existing(folder).c_str(), &status) != 0) return std::nullopt;
    return static_cast<uint64_t>(status.st_dev);
  };
  return fileSystem;
}

// 1 MiB gives 32 KiB, raised to 64 KiB; 1 GiB gives 32 MiB; 4 GiB gives 128 MiB, cut to 64 MiB.
int64_t CurlFreeSpace::margin(int64_t bytes) { return std::clamp(bytes / 32, kLeastMargin, kMostMargin); }

ErrorRef CurlFreeSpace::check(int64_t remaining, int64_t total, const std::filesystem::path& transferFolder,
                              const std::vector<std::filesystem::path>& copiedInto, const FileSystem& fileSystem) {
  // An unknown size (-1) passes as well as a body already complete, so for such a body a full disk
  // shows only when a write fails.
  if (remaining <= 0) return nullptr;
  auto tooSmall = [&](const std::filesystem::path& folder, int64_t bytes) -> ErrorRef {
    // The margin follows the whole body even when part of it is there: 100 MiB left of 1 GiB needs
    // 132 MiB.
    const int64_t needed = bytes + margin(total);
    const auto free = fileSystem.freeBytes(folder);
    if (!free || *free >= needed) return nullptr;
    return makeError(kURLErrorDomain, kURLErrorNotEnoughSpace,
                     "Not enough space: " + describe(needed) + " needed, " + describe(*free) + " free in " +
                         folder.string());
  };
  if (auto error = tooSmall(transferFolder, remaining)) return error;
  const auto transferDevice = fileSystem.device(transferFolder);
  for (const auto& folder : copiedInto) {
    if (folder.empty()) continue;
    const auto device = fileSystem.device(folder);
    // Skipped only when both devices are known and equal; if either cannot be read, the folder
    // must have room of its own.
    if (device && transferDevice && *device == *transferDevice) continue;
    // A copy starts from nothing, so a continued body still needs its full size here.
    if (auto error = tooSmall(folder, total)) return error;
  }
  return nullptr;
}

ErrorRef CurlFreeSpace::diskFull(int64_t needed, const std::filesystem::path& folder, const FileSystem& fileSystem) {
  const auto free = fileSystem.freeBytes(folder);
  // Free space that cannot be read is told as "0 B"; the error is made whatever the figure says.
  return makeError(kURLErrorDomain, kURLErrorNotEnoughSpace,
                   "Not enough space: " + describe(needed) + " needed, " + describe(free.value_or(0)) + " free in " +
                       folder.string());
}

std::string CurlFreeSpace::describe(int64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(std::max<int64_t>(bytes, 0));
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // Chosen before rounding: 1536 becomes "1.5 KiB" and 10240 "10 KiB", while bytes stay whole.
  if (unit == 0 || value >= 10) {
    std::snprintf(text, sizeof text, "%.0f %s", value, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

}  // namespace nuvrel
