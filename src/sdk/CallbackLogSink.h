// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string_view>

#include "platform/LogSink.h"

namespace nuvrel {

// Hands each log line to a function of the app's (from any thread).
class CallbackLogSink final : public LogSink {
 public:
  using Write = std::function<void(std::string_view line)>;
  explicit CallbackLogSink(Write write) : write_(std::move(write)) {}
  void writeLine(std::string_view line) override { write_(line); }

 private:
  Write write_;
};

}  // namespace nuvrel
