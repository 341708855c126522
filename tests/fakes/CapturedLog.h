// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/LogSink.h"

namespace nuvrel {

// Keeps every line written, in order. Safe from any thread.
class CapturedLog final : public LogSink {
 public:
  void writeLine(std::string_view line) override;

  std::vector<std::string> lines() const;
  void clear();
  // Blocks until `condition` holds for the lines written so far (for tests on real threads).
  void waitUntil(const std::function<bool(const std::vector<std::string>&)>& condition) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable written_;
  std::vector<std::string> lines_;
};

}  // namespace nuvrel
