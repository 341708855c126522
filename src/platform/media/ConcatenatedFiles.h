// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nuvrel {

// Several files read as one, in order (a stream's segments after its initialization section):
// a read crosses from one file to the next, a seek finds the file that holds the position. One
// file is open at a time, so that a stream of thousands of segments needs one descriptor.
class ConcatenatedFiles {
 public:
  ConcatenatedFiles() = default;
  ~ConcatenatedFiles();
  ConcatenatedFiles(const ConcatenatedFiles&) = delete;
  ConcatenatedFiles& operator=(const ConcatenatedFiles&) = delete;

  // Takes the files' sizes; empty on success, else a text that names the file that cannot be
  // read (missing, not a regular file).
  std::string open(const std::vector<std::string>& paths);

  // Up to `size` bytes from the position on, the position moved past them; 0 at the end, -1 on
  // an error of the system (with errno).
  int64_t read(uint8_t* into, int64_t size);
  // The position set to `position`; false when it lies outside [0, size()].
  bool seek(int64_t position);
  int64_t position() const { return position_; }
  int64_t size() const { return starts_.empty() ? 0 : starts_.back(); }

 private:
  // Opens the file at `index` unless it is the open one; false when it cannot be opened.
  bool openFile(size_t index);

  std::vector<std::string> paths_;
  std::vector<int64_t> starts_;  // where each file begins, and the total size last
  int64_t position_ = 0;
  size_t openIndex_ = 0;
  int fd_ = -1;
};

}  // namespace nuvrel
