// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include "platform/LogSink.h"

namespace nuvrel {

// Writes each line to a file descriptor (standard output by default) in one write.
class FileDescriptorLogSink final : public LogSink {
 public:
  explicit FileDescriptorLogSink(int fd = 1) : fd_(fd) {}
  void writeLine(std::string_view line) override;

 private:
  int fd_;
};

}  // namespace nuvrel
