// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/FileClaim.h"
#include "platform/posix/FileDescriptor.h"

namespace nuvrel {

// A claim made of an open file description holding flock(LOCK_EX) on the placed file: another
// placing (in any process) that finds the file cannot lock it and leaves it alone. The kernel
// drops the lock with the descriptor, so a claim of a process that died is gone with it.
class LocalFileClaim final : public FileClaim {
 public:
  // `file` is open on the placed file and holds its lock; `url` is where it was placed.
  LocalFileClaim(FileDescriptor file, URL url, bool replacedLeftover);

  const URL& url() const override { return url_; }
  bool replacedLeftover() const override { return replacedLeftover_; }
  // "<device>:<inode>" of the claimed file.
  std::string identity() const override;
  int64_t size() const override;

  // True when `path` itself (not a link to it) names the claimed file.
  bool isNamedBy(const std::string& path) const;
  // The claimed file's status now; false when it cannot be read.
  bool status(struct stat& info) const;

 private:
  FileDescriptor file_;
  URL url_;
  bool replacedLeftover_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace nuvrel
