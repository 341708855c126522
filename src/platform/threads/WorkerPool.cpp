// SPDX-License-Identifier: MIT
#include "platform/threads/WorkerPool.h"

#include <algorithm>
#include <utility>

#include "platform/threads/CurrentQueueScope.h"

namespace nuvrel {

// Runs queued items on a fixed set of threads fed from one locked deque. Each thread holds a
// reference to the pool, so the pool cannot go away under a worker, and it takes close() to end
// them. A thread count of 0 is raised to 1.
Result<std::shared_ptr<WorkerPool>> WorkerPool::start(std::string label, size_t threadCount,
                                                      std::shared_ptr<ThreadGroup> group) {
  if (!group) group = ThreadGroup::make();
  std::shared_ptr<WorkerPool> pool(new WorkerPool(std::move(label), std::move(group)));
  for (size_t i = 0; i < std::max<size_t>(threadCount, 1); ++i) {
    Result<ThreadGroup::Id> started = pool->group_->start([pool] { run(pool); });
    if (!started.ok()) {
      // If the third of three threads cannot start, this wakes and joins the two already parked.
      pool->close();
      return makeError(started.error()->domain, started.error()->code,
                       "queue \"" + pool->label_ + "\": " + started.error()->localizedDescription);
    }
    std::lock_guard<std::mutex> lock(pool->mutex_);
    pool->threads_.push_back(started.value());
  }
  return pool;
}

void WorkerPool::run(std::shared_ptr<WorkerPool> pool) {
  std::unique_lock<std::mutex> lock(pool->mutex_);
  for (;;) {
    pool->wake_.wait(lock, [&] { return !pool->items_.empty() || pool->closing_; });
    // Waking with no items means the pool is closing; while items remain, closing does not stop
    // the loop.
    if (pool->items_.empty()) return;
    WorkItem item = std::move(pool->items_.front());
    pool->items_.pop_front();
    // Released so that the item itself can submit to this pool, and other workers can take items
    // meanwhile.
    lock.unlock();
    {
      CurrentQueueScope scope(pool.get());
      item();
      item = nullptr;  // captures are let go while the queue is still current
    }
    lock.lock();
  }
}

void WorkerPool::submit(WorkItem item) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(std::move(item));
  wake_.notify_one();
}

void WorkerPool::close() {
  std::vector<ThreadGroup::Id> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    // Taking the ids out makes a second close() join nothing. The joins come after the lock is
    // released, as the workers need it to finish.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (ThreadGroup::Id thread : threads) group_->join(thread);
}

bool WorkerPool::isCurrent() const { return CurrentQueueScope::isCurrent(this); }

}  // namespace nuvrel
