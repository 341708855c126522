// SPDX-License-Identifier: MIT
#include "platform/threads/DispatchTimer.h"

#include <utility>

#include "platform/threads/CurrentQueueScope.h"

namespace nuvrel {

DispatchTimer::DispatchTimer(std::shared_ptr<ThreadGroup> threads)
    : threads_(threads ? std::move(threads) : ThreadGroup::make()) {}

DispatchTimer::~DispatchTimer() { shutdown(); }

void DispatchTimer::schedule(std::chrono::nanoseconds delay, DispatchQueueRef target, WorkItem item) {
  const auto due = std::chrono::steady_clock::now() + delay;
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) {
    lock.unlock();
    return;  // `item` and `target` are let go outside the lock
  }
  const bool earliest = entries_.empty() || due < entries_.begin()->first;
  entries_.emplace(due, Entry{std::move(target), std::move(item)});
  if (!thread_) {
    Result<ThreadGroup::Id> started = threads_->start([this] { run(); });
    if (!started.ok()) dispatchFailure("the dispatch timer: " + started.error()->localizedDescription);
    thread_ = started.value();
  } else if (earliest) {
    changed_.notify_one();
  }
}

void DispatchTimer::shutdown() {
  std::multimap<std::chrono::steady_clock::time_point, Entry> dropped;
  std::optional<ThreadGroup::Id> thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    dropped.swap(entries_);
    thread.swap(thread_);
  }
  changed_.notify_one();
  // On the timer's own thread the group joins it once it has returned.
  if (thread) threads_->join(*thread);
}

void DispatchTimer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      changed_.wait_until(lock, first->first);
      continue;
    }
    Entry entry = std::move(first->second);
    entries_.erase(first);
    lock.unlock();
    // The reference to the queue travels with the item, so that the queue's last reference,
    // if it is this one, goes on the queue's own thread and never here.
    DispatchQueue& target = *entry.target;
    target.async([item = std::move(entry.item), keep = std::move(entry.target)] { item(); });
    lock.lock();
  }
}

}  // namespace nuvrel
