// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace nuvrel {

// Reads lines from a file descriptor until its end, with a cap on the length of a line: a longer
// line is skipped up to its line break and reported by its length alone, so that no amount of
// input grows the buffer beyond the cap. Lines are handed over without their line break (and
// without a carriage return before it).
class LineReader {
 public:
  struct Handlers {
    std::function<void(std::string line)> line;
    std::function<void(size_t bytes)> overlong;
    // Once, at the end of the input or on a read error.
    std::function<void()> end;
  };

  LineReader(int fd, size_t maxLineBytes, Handlers handlers);

  // Reads until the end of the input, calling the handlers on the calling thread.
  void run();

 private:
  void deliver(std::string& line, size_t& length, bool& overlong);

  int fd_;
  size_t maxLineBytes_;
  Handlers handlers_;
};

}  // namespace nuvrel
