// SPDX-License-Identifier: MIT
#include "fakes/SettableClock.h"

namespace nuvrel {

// Keeps one time point behind a mutex, which set replaces and advance shifts.
SettableClock::SettableClock(std::chrono::system_clock::time_point start) : now_(start) {}

std::chrono::system_clock::time_point SettableClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void SettableClock::set(std::chrono::system_clock::time_point time) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ = time;
}

void SettableClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The cast drops what is finer than the system clock's tick: with microsecond ticks, 1500 ns
  // advances the clock by 1 microsecond.
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
}

}  // namespace nuvrel
