// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Dispatch.h"
#include "platform/threads/ThreadGroup.h"

namespace nuvrel {

// Hands delayed items to their queues when they are due. One thread, started at the first
// item, sleeps until the earliest due time on the steady clock (no polling). Items due at the
// same moment are handed over in the order they were scheduled. An entry keeps its queue alive
// until the item has run. The thread belongs to `threads` (null: a group of the timer's own).
class DispatchTimer {
 public:
  explicit DispatchTimer(std::shared_ptr<ThreadGroup> threads = nullptr);
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  void schedule(std::chrono::nanoseconds delay, DispatchQueueRef target, WorkItem item);
  // Stops the thread. Items not yet due are destroyed without running, and so is every item
  // scheduled afterwards.
  void shutdown();

 private:
  struct Entry {
    DispatchQueueRef target;
    WorkItem item;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> entries_;
  const std::shared_ptr<ThreadGroup> threads_;
  std::optional<ThreadGroup::Id> thread_;
  bool stopped_ = false;
};

}  // namespace nuvrel
