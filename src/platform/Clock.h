// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>

namespace nuvrel {

// Wall-clock time, behind an interface so that tests can set it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;

  // Seconds since 1970-01-01 00:00:00 UTC, the fraction dropped.
  int64_t unixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace nuvrel
