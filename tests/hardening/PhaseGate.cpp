// SPDX-License-Identifier: MIT
#include "hardening/PhaseGate.h"

namespace nuvrel {

// A mutex guards three flags that test and held thread exchange; arming clears the marks of an
// earlier round, so one gate serves several rounds.
void PhaseGate::arm() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = true;
  reached_ = false;
  released_ = false;
}

void PhaseGate::pass() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!armed_) return;
  armed_ = false;
  reached_ = true;
  changed_.notify_all();
  // Waiting frees the mutex, without which release() could never set the flag.
  changed_.wait_for(lock, kFailSafe, [&] { return released_; });
}

bool PhaseGate::waitUntilReached() {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kFailSafe, [&] { return reached_; });
}

void PhaseGate::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

}  // namespace nuvrel
