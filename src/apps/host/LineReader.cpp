// SPDX-License-Identifier: MIT
#include "apps/host/LineReader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nuvrel {

LineReader::LineReader(int fd, size_t maxLineBytes, Handlers handlers)
    : fd_(fd), maxLineBytes_(maxLineBytes), handlers_(std::move(handlers)) {}

void LineReader::deliver(std::string& line, size_t& length, bool& overlong) {
  if (overlong) {
    if (handlers_.overlong) handlers_.overlong(length);
  } else {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (handlers_.line) handlers_.line(std::move(line));
  }
  line = std::string();
  length = 0;
  overlong = false;
}

void LineReader::run() {
  std::vector<char> buffer(64 * 1024);
  std::string line;
  size_t length = 0;      // bytes of the current line, counted also while it is skipped
  bool overlong = false;  // the current line passed the cap: its bytes are dropped

  for (;;) {
    ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;

    const char* data = buffer.data();
    size_t left = static_cast<size_t>(got);
    while (left > 0) {
      const void* found = std::memchr(data, '\n', left);
      size_t take = found ? static_cast<size_t>(static_cast<const char*>(found) - data) : left;
      length += take;
      if (!overlong) {
        if (length > maxLineBytes_) {
          overlong = true;
          line = std::string();
        } else {
          line.append(data, take);
        }
      }
      if (!found) break;
      deliver(line, length, overlong);
      data += take + 1;
      left -= take + 1;
    }
  }
  // A last line without a line break still counts.
  if (length > 0 || !line.empty()) deliver(line, length, overlong);
  if (handlers_.end) handlers_.end();
}

}  // namespace nuvrel
