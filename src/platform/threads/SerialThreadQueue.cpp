// SPDX-License-Identifier: MIT
#include "platform/threads/SerialThreadQueue.h"

#include <utility>

#include "platform/threads/CurrentQueueScope.h"

namespace nuvrel {

// Puts a one-thread WorkerPool behind the queue interface, so that submission order is also run
// order. Immediate items go straight to the pool, while delayed ones go through a timer held only
// weakly, so a queue does not keep it alive. Dropping the queue closes the pool.
SerialThreadQueue::SerialThreadQueue(std::string label, std::shared_ptr<ThreadGroup> threads,
                                     std::weak_ptr<DispatchTimer> timer)
    : timer_(std::move(timer)) {
  Result<std::shared_ptr<WorkerPool>> started = WorkerPool::start(std::move(label), 1, std::move(threads));
  if (!started.ok()) dispatchFailure(started.error()->localizedDescription);
  pool_ = std::move(started).value();
}

SerialThreadQueue::~SerialThreadQueue() { pool_->close(); }

const std::string& SerialThreadQueue::label() const { return pool_->label(); }

void SerialThreadQueue::async(WorkItem item) { pool_->submit(std::move(item)); }

void SerialThreadQueue::sync(WorkItem item) {
  // The waited-for item would sit behind the running one on the single thread, so neither could
  // finish.
  if (isCurrent()) {
    dispatchFailure("sync on serial queue \"" + pool_->label() + "\" from an item of that queue would deadlock");
  }
  asyncAndWait(*this, std::move(item));
}

void SerialThreadQueue::asyncAfter(std::chrono::nanoseconds delay, WorkItem item) {
  if (auto timer = timer_.lock()) timer->schedule(delay, shared_from_this(), std::move(item));
}

bool SerialThreadQueue::isCurrent() const { return pool_->isCurrent(); }

}  // namespace nuvrel
