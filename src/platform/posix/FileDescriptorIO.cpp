// SPDX-License-Identifier: MIT
#include "platform/posix/FileDescriptorIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace nuvrel {
namespace FileDescriptorIO {

bool writeAll(int fd, std::string_view text) { return writeAll(fd, text.data(), text.size()); }

bool writeAll(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    // A write may take only part of the bytes: if 60 of 100 go out, the next turn starts 60
    // further on with 40 left.
    ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

int copyDurably(int from, int to, int64_t* copied) {
  int64_t total = 0;
  bool kernelCopy = true;
  std::vector<char> buffer;
  for (;;) {
    ssize_t n = -1;
    if (kernelCopy) {
      // Null offsets make the kernel use and advance the descriptors' own positions, so each turn,
      // of up to 1 GiB, goes on where the last one ended.
      n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
      // Some file systems (and pairs of them) cannot copy in the kernel; nothing is copied yet, so
      // the copy goes on through a buffer.
      if (n < 0 && total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernelCopy = false;
        buffer.resize(size_t{1} << 20);
        continue;
      }
    } else {
      n = ::read(from, buffer.data(), buffer.size());
      // A failed writeAll() leaves errno as write() set it, so it is returned before another call
      // can change it.
      if (n > 0 && !writeAll(to, buffer.data(), static_cast<size_t>(n))) return errno;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    total += n;
  }
  // `copied` is set only after the flush succeeds; on any failure the caller's value stays as it
  // was.
  if (::fsync(to) != 0) return errno;
  if (copied != nullptr) *copied = total;
  return 0;
}

bool syncFolder(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  // close() may change errno, so the result of fsync() is kept across it for the caller.
  const int code = errno;
  ::close(fd);
  errno = code;
  return synced;
}

}  // namespace FileDescriptorIO
}  // namespace nuvrel
