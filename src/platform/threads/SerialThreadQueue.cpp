// SPDX-License-Identifier: MIT
#include "platform/threads/SerialThreadQueue.h"

#include <utility>

#include "platform/threads/CurrentQueueScope.h"

namespace nuvrel {

SerialThreadQueue::SerialThreadQueue(std::string label, std::weak_ptr<DispatchTimer> timer)
    : pool_(WorkerPool::start(std::move(label), 1)), timer_(std::move(timer)) {}

SerialThreadQueue::~SerialThreadQueue() { pool_->close(); }

const std::string& SerialThreadQueue::label() const { return pool_->label(); }

void SerialThreadQueue::async(WorkItem item) { pool_->submit(std::move(item)); }

void SerialThreadQueue::sync(WorkItem item) {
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
