// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>

#include "platform/Dispatch.h"
#include "platform/threads/DispatchTimer.h"
#include "platform/threads/WorkerPool.h"

namespace nuvrel {

// A serial queue with a thread of its own, started with the queue and parked on a condition
// variable while the queue is empty. When the last reference goes, the thread runs the items
// already submitted and ends: the destructor waits for that, unless it runs on the queue's own
// thread (the thread then finishes on its own, and its group joins it). Ends the process with a
// message when the system gives no thread: a queue without one would never run its items.
class SerialThreadQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialThreadQueue> {
 public:
  SerialThreadQueue(std::string label, std::shared_ptr<ThreadGroup> threads, std::weak_ptr<DispatchTimer> timer);
  ~SerialThreadQueue() override;

  const std::string& label() const override;
  void async(WorkItem item) override;
  // Waits until the item ran on the queue's thread; aborts when called from that queue.
  void sync(WorkItem item) override;
  // Dropped when the dispatcher that made the queue is gone.
  void asyncAfter(std::chrono::nanoseconds delay, WorkItem item) override;
  bool isCurrent() const override;

 private:
  std::shared_ptr<WorkerPool> pool_;
  std::weak_ptr<DispatchTimer> timer_;
};

}  // namespace nuvrel
