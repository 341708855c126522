// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <mutex>

#include "platform/Clock.h"

namespace nuvrel {

// Wall-clock time that only moves when the test moves it. Safe from any thread.
class SettableClock final : public Clock {
 public:
  // 2023-11-14 22:13:20 UTC, a whole second.
  static constexpr std::chrono::seconds kDefaultStart{1'700'000'000};

  explicit SettableClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point(kDefaultStart));

  std::chrono::system_clock::time_point now() const override;
  void set(std::chrono::system_clock::time_point time);
  void advance(std::chrono::nanoseconds duration);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
};

}  // namespace nuvrel
