// SPDX-License-Identifier: MIT
#include "platform/fs/LocalFileClaim.h"

namespace nuvrel {

LocalFileClaim::LocalFileClaim(FileDescriptor file, URL url, bool replacedLeftover)
    : file_(std::move(file)), url_(std::move(url)), replacedLeftover_(replacedLeftover) {
  struct stat info;
  // The open descriptor keeps the inode number from being reused, so this pair, read once,
  // identifies the file while the claim lives.
  if (::fstat(file_.get(), &info) == 0) {
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
}

bool LocalFileClaim::isNamedBy(const std::string& path) const {
  struct stat info;
  // Inode numbers are unique only within one file system, so the device must match too.
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == device_ &&
         info.st_ino == inode_;
}

std::string LocalFileClaim::identity() const {
  return std::to_string(static_cast<uint64_t>(device_)) + ":" + std::to_string(static_cast<uint64_t>(inode_));
}

int64_t LocalFileClaim::size() const {
  struct stat info;
  // A failed read gives -1, distinct from an empty file's 0.
  return status(info) ? static_cast<int64_t>(info.st_size) : -1;
}

// Asks the descriptor, not the name, so it still answers after a rename or unlink.
bool LocalFileClaim::status(struct stat& info) const { return ::fstat(file_.get(), &info) == 0; }

}  // namespace nuvrel
