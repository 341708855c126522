// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace nuvrel {

// Whether a body of known size fits where it goes: the transfer folder that receives it and the
// folders a finished body is copied into (the videos folder), each with a margin for what the
// save writes beside it (the journal, the library's database) and the file system's own blocks:
// 1/32 of the body, at least 64 KiB and at most 64 MiB. A folder on the file system of the
// transfer folder needs nothing more (the body is moved or linked there, not copied).
class CurlFreeSpace {
 public:
  static constexpr int64_t kLeastMargin = 64 * 1024;
  static constexpr int64_t kMostMargin = 64 * 1024 * 1024;

  // What the check asks of the file system; the real one by default (statvfs, stat), a fake
  // one in tests. A folder that does not exist yet is answered for by its nearest parent.
  struct FileSystem {
    std::function<std::optional<int64_t>(const std::filesystem::path&)> freeBytes;
    std::function<std::optional<uint64_t>(const std::filesystem::path&)> device;
  };
  static FileSystem realFileSystem();

  static int64_t margin(int64_t bytes);
  // Null when `remaining` more bytes of a body of `total` bytes fit in `transferFolder` and the
  // whole body in each of `copiedInto`; else the kURLErrorNotEnoughSpace error of the first that
  // lacks the room. A folder whose free space cannot be read is not held against the body.
  static ErrorRef check(int64_t remaining, int64_t total, const std::filesystem::path& transferFolder,
                        const std::vector<std::filesystem::path>& copiedInto,
                        const FileSystem& fileSystem = realFileSystem());
  // The error of a write that found the disk full: `needed` bytes in all in `folder`.
  static ErrorRef diskFull(int64_t needed, const std::filesystem::path& folder,
                           const FileSystem& fileSystem = realFileSystem());
  // "512 B", "300 KiB", "1.2 GiB": one decimal below ten units, none above.
  static std::string describe(int64_t bytes);
};

}  // namespace nuvrel
