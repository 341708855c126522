// SPDX-License-Identifier: MIT
#include "platform/threads/ConcurrentThreadQueue.h"

#include <utility>

#include "platform/threads/CurrentQueueScope.h"

namespace nuvrel {

// Adapts a WorkerPool to the queue interface: items go straight to the pool, delayed ones pass
// through a timer held weakly, and sync bypasses both.
ConcurrentThreadQueue::ConcurrentThreadQueue(std::string label, size_t threadCount,
                                             std::shared_ptr<ThreadGroup> threads, std::weak_ptr<DispatchTimer> timer)
    : timer_(std::move(timer)) {
  Result<std::shared_ptr<WorkerPool>> started = WorkerPool::start(std::move(label), threadCount, std::move(threads));
  // dispatchFailure does not return, so value() is taken only from a pool that started.
  if (!started.ok()) dispatchFailure(started.error()->localizedDescription);
  pool_ = std::move(started).value();
}

ConcurrentThreadQueue::~ConcurrentThreadQueue() { pool_->close(); }

const std::string& ConcurrentThreadQueue::label() const { return pool_->label(); }

void ConcurrentThreadQueue::async(WorkItem item) { pool_->submit(std::move(item)); }

void ConcurrentThreadQueue::sync(WorkItem item) {
  CurrentQueueScope scope(pool_.get());
  item();
}

void ConcurrentThreadQueue::asyncAfter(std::chrono::nanoseconds delay, WorkItem item) {
  // shared_from_this() needs the queue to be owned by a shared_ptr; the entry then keeps it alive
  // while the delay runs.
  if (auto timer = timer_.lock()) timer->schedule(delay, shared_from_this(), std::move(item));
}

bool ConcurrentThreadQueue::isCurrent() const { return pool_->isCurrent(); }

}  // namespace nuvrel
