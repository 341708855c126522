// SPDX-License-Identifier: MIT
#include "platform/media/ConcatenatedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nuvrel {

// Maps one running position onto a list of files through a table of cumulative sizes. `open` comes
// first, as it builds that table; `seek` then only moves the position, and `read` looks up the
// file there, opening it when bytes are wanted.
ConcatenatedFiles::~ConcatenatedFiles() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ConcatenatedFiles::open(const std::vector<std::string>& paths) {
  paths_ = paths;
  starts_.assign(1, 0);
  for (const auto& path : paths_) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return "cannot read " + path;
    starts_.push_back(starts_.back() + static_cast<int64_t>(status.st_size));
  }
  return {};
}

bool ConcatenatedFiles::openFile(size_t index) {
  if (fd_ >= 0 && openIndex_ == index) return true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(paths_[index].c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  openIndex_ = index;
  return fd_ >= 0;
}

int64_t ConcatenatedFiles::read(uint8_t* into, int64_t size) {
  int64_t done = 0;
  while (done < size && position_ < this->size()) {
    // The file holding the position: the last one that begins at or before it.
    auto next = std::upper_bound(starts_.begin(), starts_.end() - 1, position_);
    // Leaving the total out of the search keeps the index on a real file. Empty files are skipped:
    // sizes 10, 0, 5 give starts 0, 10, 10, 15, and position 10 yields index 2.
    size_t index = static_cast<size_t>(next - starts_.begin()) - 1;
    if (!openFile(index)) return done > 0 ? done : -1;
    int64_t offset = position_ - starts_[index];
    int64_t wanted = std::min(size - done, starts_[index + 1] - position_);
    ssize_t got = ::pread(fd_, into + done, static_cast<size_t>(wanted), offset);
    if (got < 0 && errno == EINTR) continue;
    // Bytes already read are returned first; the position stands just after them, so a failure
    // that lasts shows as -1 on the next call.
    if (got < 0) return done > 0 ? done : -1;
    // A file that shrank since it was measured ends the whole: nothing after it is trusted.
    if (got == 0) {
      errno = EIO;
      return done > 0 ? done : -1;
    }
    done += got;
    position_ += got;
  }
  return done;
}

bool ConcatenatedFiles::seek(int64_t position) {
  if (position < 0 || position > size()) return false;
  position_ = position;
  return true;
}

}  // namespace nuvrel
