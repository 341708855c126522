// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nuvrel {

// Reading and writing whole runs of bytes on file descriptors, riding out short transfers and
// interruptions (EINTR) the same way everywhere.
namespace FileDescriptorIO {

// Writes all of `text` to `fd`: true, or false with errno telling why.
bool writeAll(int fd, std::string_view text);
bool writeAll(int fd, const void* data, size_t size);

// Copies what is left to read of `from` into `to` (by the kernel where the file systems allow,
// else through a buffer), then fsyncs `to`, so that the copy is on the disk when this returns:
// 0, or the errno value of what failed. `copied`, when given, gets the number of bytes copied.
int copyDurably(int from, int to, int64_t* copied = nullptr);

// Flushes the folder at `path`, so that the names made or removed in it are on the disk: true,
// or false with errno telling why.
bool syncFolder(const char* path);

}  // namespace FileDescriptorIO
}  // namespace nuvrel
