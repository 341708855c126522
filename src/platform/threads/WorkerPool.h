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

namespace nuvrel {

// The threads behind a queue: `threadCount` threads, all started with the pool, take items in
// submission order and park on a condition variable while there are none (no polling). One
// thread makes a serial queue, several a concurrent one.
//
// While an item runs, the pool is the current queue of its thread (CurrentQueueScope with the
// pool as key). Closing lets the threads run every item already submitted, then end; `close`
// waits for them, except for the thread it is called on, which finishes on its own.
class WorkerPool {
 public:
  static std::shared_ptr<WorkerPool> start(std::string label, size_t threadCount);

  const std::string& label() const { return label_; }
  void submit(WorkItem item);
  void close();
  bool isCurrent() const;

 private:
  WorkerPool(std::string label, size_t threadCount) : label_(std::move(label)), threadCount_(threadCount) {}
  static void run(std::shared_ptr<WorkerPool> pool);

  const std::string label_;
  const size_t threadCount_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<WorkItem> items_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nuvrel
