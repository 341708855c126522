// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/Dispatch.h"
#include "platform/threads/DispatchTimer.h"
#include "platform/threads/WorkerPool.h"

namespace nuvrel {

// A global concurrent queue: a pool of `threadCount` threads, all started with the queue and
// parked while there is no work, so the number of threads never changes with the work. When the
// last reference goes, the threads run the items already submitted and end (the destructor waits
// for them, except for the thread it runs on, which finishes on its own and is joined by its
// group). Ends the process with a message when the system gives no thread.
class ConcurrentThreadQueue final : public DispatchQueue,
                                    public std::enable_shared_from_this<ConcurrentThreadQueue> {
 public:
  ConcurrentThreadQueue(std::string label, size_t threadCount, std::shared_ptr<ThreadGroup> threads,
                        std::weak_ptr<DispatchTimer> timer);
  ~ConcurrentThreadQueue() override;

  const std::string& label() const override;
  void async(WorkItem item) override;
  // Runs the item at once on the calling thread: on a concurrent queue nothing needs to run
  // before it, and a pool thread waiting for itself could not deadlock the pool this way.
  void sync(WorkItem item) override;
  // Dropped when the dispatcher that made the queue is gone.
  void asyncAfter(std::chrono::nanoseconds delay, WorkItem item) override;
  bool isCurrent() const override;

 private:
  std::shared_ptr<WorkerPool> pool_;
  std::weak_ptr<DispatchTimer> timer_;
};

}  // namespace nuvrel
