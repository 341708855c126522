// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/Error.h"

namespace nuvrel {

// The file a transfer writes its body to, in the service's temporary directory
// ("download-XXXXXX.part"), through a buffer, handed to the disk a window at a time. The file
// keeps its path while it holds the body of one entity, whatever the attempts, so that a record
// of it stays good; a body that starts again from zero is written to a new one, after `remove`.
// Used by the transfer thread only.
class CurlBodyFile {
 public:
  // `copiedInto`: the folders the finished body is copied into, which must have room for it too
  // (see CurlFreeSpace).
  CurlBodyFile(std::filesystem::path folder, size_t bufferSize, std::vector<std::filesystem::path> copiedInto = {});
  // Closes the file; it stays on the disk unless `remove` was called.
  ~CurlBodyFile();
  CurlBodyFile(const CurlBodyFile&) = delete;
  CurlBodyFile& operator=(const CurlBodyFile&) = delete;

  // Takes over a body an earlier transfer left: `path` must be a body file directly in the
  // folder. False (and nothing taken) when it is not, or cannot be opened. `size` is then the
  // file's size, which `prepare` cuts to what the body is known to hold.
  bool adopt(const std::filesystem::path& path);
  bool exists() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  // Bytes of the body in the file; the buffer holds `held() - size()` more.
  int64_t size() const { return size_; }
  int64_t held() const { return size_ + static_cast<int64_t>(buffered_); }

  // Readies the file for a response whose body goes on after its first `keep` bytes (0: a body
  // from the start) and has `expected` bytes in all (or -1): made when there is none yet, cut
  // to `keep`, the space for the rest checked (CurlFreeSpace) and reserved, before anything is
  // written. Null, or the error. A write that finds the disk full fails in the same words.
  ErrorRef prepare(int64_t keep, int64_t expected);
  ErrorRef append(const char* data, size_t length);
  // Writes out the buffer.
  ErrorRef flush();
  // Writes out the buffer, hands the rest of the file to the disk and closes it.
  void close();
  void remove();

 private:
  ErrorRef writeAll(const char* data, size_t length);
  // Hands the body written since the last call to the disk once a window of it is there (or,
  // with `all`, whatever there is), after waiting for the window handed over before.
  void startWriteback(bool all);
  ErrorRef create();

  const std::filesystem::path folder_;
  const size_t bufferSize_;
  const std::vector<std::filesystem::path> copiedInto_;
  int fd_ = -1;
  std::filesystem::path path_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t buffered_ = 0;
  int64_t size_ = 0;            // bytes of the body written to the file
  int64_t writebackStart_ = 0;  // the window last handed to the disk: [start, end)
  int64_t writebackEnd_ = 0;
};

}  // namespace nuvrel
