// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace nuvrel {

// Where the system's diagnostic lines go: one line per call, no level, time stamp or prefix.
// Implementations are safe to call from any thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void writeLine(std::string_view line) = 0;
};

}  // namespace nuvrel
