// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Result.h"
#include "platform/threads/ThreadGroup.h"

namespace nuvrel {

// The threads behind a queue: `threadCount` threads, all started with the pool, take items in
// submission order and park on a condition variable while there are none (no polling). One
// thread makes a serial queue, several a concurrent one.
//
// While an item runs, the pool is the current queue of its thread (CurrentQueueScope with the
// pool as key). Closing lets the threads run every item already submitted, then end; `close`
// waits for them, except for the thread it is called on, which finishes on its own and is joined
// by the pool's thread group (ThreadGroup): no thread of a pool is ever detached.
class WorkerPool {
 public:
  // The threads belong to `group` (null: a group of the pool's own). The error when the system
  // gives no thread; the threads already started then end.
  static Result<std::shared_ptr<WorkerPool>> start(std::string label, size_t threadCount,
                                                   std::shared_ptr<ThreadGroup> group = nullptr);

  const std::string& label() const { return label_; }
  void submit(WorkItem item);
  void close();
  bool isCurrent() const;

 private:
  WorkerPool(std::string label, std::shared_ptr<ThreadGroup> group)
      : label_(std::move(label)), group_(std::move(group)) {}
  static void run(std::shared_ptr<WorkerPool> pool);

  const std::string label_;
  const std::shared_ptr<ThreadGroup> group_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WorkItem> items_;
  bool closing_ = false;
  std::vector<ThreadGroup::Id> threads_;
};

}  // namespace nuvrel
