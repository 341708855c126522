// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nuvrel {

// Holds the code under test at one point until the test lets it go: once armed, the first
// thread to pass is held there. A held thread goes on by itself after a fail-safe time, so that
// a broken test ends instead of hanging.
class PhaseGate {
 public:
  static constexpr std::chrono::seconds kFailSafe{60};

  void arm();
  // Called by the code under test.
  void pass();
  // The test: true once a thread is held (false after the fail-safe time).
  bool waitUntilReached();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool reached_ = false;
  bool released_ = false;
};

}  // namespace nuvrel
