// SPDX-License-Identifier: MIT
#include "fakes/CapturedLog.h"

namespace nuvrel {

// Stores log lines under one mutex, and each write wakes the threads blocked in waitUntil() to
// test their condition again.
void CapturedLog::writeLine(std::string_view line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }
  written_.notify_all();
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void CapturedLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void CapturedLog::waitUntil(const std::function<bool(const std::vector<std::string>&)>& condition) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition runs under the lock, so it must not call this log.
  written_.wait(lock, [&] { return condition(lines_); });
}

}  // namespace nuvrel
