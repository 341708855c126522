// SPDX-License-Identifier: MIT
#include "platform/curl/CurlBodyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/curl/CurlFreeSpace.h"
#include "platform/curl/CurlTemporaryFolder.h"
#include "platform/curl/CurlTransferErrors.h"
#include "platform/posix/FileDescriptorIO.h"

namespace nuvrel {
namespace {

// The body goes to the disk while it arrives, a window at a time, and the transfer runs at most
// one window ahead of the disk: the fsync that makes a saved video durable then waits for the
// last window or two, not for the whole file, and a long download leaves no gigabytes of dirty
// pages behind. The wait is on the transfer thread, as a write under the kernel's dirty-page
// throttling would be, and lasts only while the disk is slower than the network.
constexpr int64_t kWritebackWindow = 8 * 1024 * 1024;

}  // namespace

CurlBodyFile::CurlBodyFile(std::filesystem::path folder, size_t bufferSize,
                           std::vector<std::filesystem::path> copiedInto)
    : folder_(std::move(folder)), bufferSize_(bufferSize), copiedInto_(std::move(copiedInto)) {}

CurlBodyFile::~CurlBodyFile() { close(); }

bool CurlBodyFile::adopt(const std::filesystem::path& path) {
  if (exists()) return false;
  // Only a body of this service's folder: a path from elsewhere is never written to.
  std::error_code error;
  auto folder = std::filesystem::canonical(folder_, error);
  if (error || !CurlTemporaryFolder::isBodyFileName(path.filename().string())) return false;
  auto parent = std::filesystem::canonical(path.parent_path(), error);
  if (error || parent != folder) return false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = folder / path.filename();
  size_ = static_cast<int64_t>(status.st_size);
  return true;
}

ErrorRef CurlBodyFile::create() {
  std::string path = (folder_ / "download-XXXXXX.part").string();
  int fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // The folder went away (someone cleaned up): it is the service's own, so it is made again.
    // (The new folder is not the one the service holds against other services' sweeps.)
    std::error_code ignored;
    std::filesystem::create_directories(folder_, ignored);
    path = (folder_ / "download-XXXXXX.part").string();
    fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  }
  if (fd < 0) return CurlTransferErrors::writeFailed(errno);
  fd_ = fd;
  path_ = path;
  return nullptr;
}

ErrorRef CurlBodyFile::prepare(int64_t keep, int64_t expected) {
  int64_t remaining = expected >= 0 ? expected - keep : -1;
  if (auto error = CurlFreeSpace::check(remaining, expected, folder_, copiedInto_)) return error;
  if (!exists()) {
    if (auto error = create()) return error;
  }
  if (fd_ < 0) return CurlTransferErrors::writeFailed(EBADF);
  // What follows `keep` is not this body's (a reservation, or another entity's bytes).
  buffered_ = 0;
  if (::ftruncate(fd_, static_cast<off_t>(keep)) != 0 || ::lseek(fd_, static_cast<off_t>(keep), SEEK_SET) < 0) {
    return CurlTransferErrors::writeFailed(errno);
  }
  size_ = keep;
  writebackStart_ = writebackEnd_ = std::min(writebackEnd_, keep);
  // Reserve the space up front: a full disk shows now rather than half-way through.
  if (remaining > 0 && ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(keep),
                                   static_cast<off_t>(remaining)) != 0 &&
      (errno == ENOSPC || errno == EDQUOT)) {
    return CurlFreeSpace::diskFull(remaining, folder_);
  }
  // Writes go out in blocks of the buffer's size; a small body needs no more than itself.
  size_t wanted = remaining >= 0 ? std::min<size_t>(bufferSize_, static_cast<size_t>(remaining)) : bufferSize_;
  if (wanted > capacity_ || !buffer_) {
    capacity_ = wanted;
    buffer_.reset(capacity_ > 0 ? new char[capacity_] : nullptr);
  }
  return nullptr;
}

ErrorRef CurlBodyFile::append(const char* data, size_t length) {
  if (fd_ < 0) return CurlTransferErrors::writeFailed(EBADF);
  if (buffered_ + length > capacity_) {
    if (auto error = flush()) return error;
  }
  if (length >= capacity_) return writeAll(data, length);
  std::memcpy(buffer_.get() + buffered_, data, length);
  buffered_ += length;
  return nullptr;
}

ErrorRef CurlBodyFile::flush() {
  if (fd_ < 0) return nullptr;
  if (buffered_ > 0) {
    size_t length = buffered_;
    buffered_ = 0;
    if (auto error = writeAll(buffer_.get(), length)) return error;
  }
  return nullptr;
}

ErrorRef CurlBodyFile::writeAll(const char* data, size_t length) {
  if (!FileDescriptorIO::writeAll(fd_, data, length)) {
    // A body that grew past the free space (its size unknown, or announced wrongly).
    if (errno == ENOSPC || errno == EDQUOT) return CurlFreeSpace::diskFull(size_ + static_cast<int64_t>(length), folder_);
    return CurlTransferErrors::writeFailed(errno);
  }
  size_ += static_cast<int64_t>(length);
  startWriteback(/*all=*/false);
  return nullptr;
}

void CurlBodyFile::startWriteback(bool all) {
  int64_t pending = size_ - writebackEnd_;
  if (pending <= 0 || (!all && pending < kWritebackWindow)) return;
  // Queues the new window for writing without waiting for it.
  ::sync_file_range(fd_, writebackEnd_, pending, SYNC_FILE_RANGE_WRITE);
  if (!all && writebackEnd_ > writebackStart_) {
    // Waits for the window queued before it, which has had a window's time to be written.
    ::sync_file_range(fd_, writebackStart_, writebackEnd_ - writebackStart_,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  writebackStart_ = writebackEnd_;
  writebackEnd_ = size_;
}

void CurlBodyFile::close() {
  if (fd_ < 0) return;
  flush();
  startWriteback(/*all=*/true);
  ::close(fd_);
  fd_ = -1;
}

void CurlBodyFile::remove() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  path_.clear();
  size_ = 0;
  buffered_ = 0;
}

}  // namespace nuvrel
