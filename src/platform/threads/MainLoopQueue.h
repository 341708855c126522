// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/Dispatch.h"

namespace nuvrel {

// The main queue of a host that has no loop of its own: the host's thread calls `run()`, which
// runs the items there, one at a time in submission order, until `stop()`. Delayed items wait in
// the loop itself (wait_until on the steady clock). Items submitted while nobody runs the loop
// wait for the next `run()` or `runUntilIdle()`.
class MainLoopQueue final : public DispatchQueue {
 public:
  explicit MainLoopQueue(std::string label = "org.nuvrel.main");

  const std::string& label() const override;
  void async(WorkItem item) override;
  // From another thread: waits until the loop ran the item (so it waits for ever when nobody
  // runs the loop). From an item of this queue: aborts, as it could never return.
  void sync(WorkItem item) override;
  void asyncAfter(std::chrono::nanoseconds delay, WorkItem item) override;
  bool isCurrent() const override;

  // Runs items on the calling thread until `stop()` is called; returns after the item that
  // called it. A `stop()` made while no loop runs makes the next `run()` return at once.
  void run();
  // Runs the items that are ready (delayed ones included once due, and the items those add)
  // until none is ready; yields how many ran. Does not wait for delayed items.
  size_t runUntilIdle();
  // Callable from any thread.
  void stop();
  // For an owner whose loop has ended for good: the items not yet run are destroyed without
  // running, and so is every item submitted afterwards (a sync returns without running its
  // item), so that nothing they hold outlives the owner. Any thread but the loop's.
  void close();

 private:
  // Moves the due delayed items to the ready ones. Needs the lock.
  void promoteDueItems(std::chrono::steady_clock::time_point now);
  // Runs one ready item with the lock released. Needs the lock and a ready item.
  void runFront(std::unique_lock<std::mutex>& lock);
  void enterLoop();

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<WorkItem> ready_;
  std::multimap<std::chrono::steady_clock::time_point, WorkItem> delayed_;
  bool stopRequested_ = false;
  bool closed_ = false;
  bool looping_ = false;
};

}  // namespace nuvrel
