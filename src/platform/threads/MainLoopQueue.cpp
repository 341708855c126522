// SPDX-License-Identifier: MIT
#include "platform/threads/MainLoopQueue.h"

#include <utility>

#include "platform/threads/CurrentQueueScope.h"

namespace nuvrel {

// Runs items on whichever thread calls run() or runUntilIdle(). Other threads add to a ready list
// or to a map ordered by due time, both under one mutex, and wake the loop. The loop moves due
// items to the back of the ready list, then runs the front one with the mutex released, so an item
// may itself queue more work or call stop().
MainLoopQueue::MainLoopQueue(std::string label) : label_(std::move(label)) {}

const std::string& MainLoopQueue::label() const { return label_; }

void MainLoopQueue::async(WorkItem item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;  // `item` goes outside the lock
    ready_.push_back(std::move(item));
  }
  changed_.notify_all();
}

void MainLoopQueue::sync(WorkItem item) {
  if (isCurrent()) dispatchFailure("sync on the main queue \"" + label_ + "\" from an item of that queue would deadlock");
  asyncAndWait(*this, std::move(item));
}

void MainLoopQueue::asyncAfter(std::chrono::nanoseconds delay, WorkItem item) {
  const auto due = std::chrono::steady_clock::now() + delay;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    delayed_.emplace(due, std::move(item));
  }
  changed_.notify_all();
}

void MainLoopQueue::close() {
  // Dropped items are destroyed with these locals, after the lock is released, since their
  // destructors may call back into the queue.
  std::deque<WorkItem> ready;
  std::multimap<std::chrono::steady_clock::time_point, WorkItem> delayed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready.swap(ready_);
    delayed.swap(delayed_);
  }
  changed_.notify_all();
}

bool MainLoopQueue::isCurrent() const { return CurrentQueueScope::isCurrent(this); }

void MainLoopQueue::promoteDueItems(std::chrono::steady_clock::time_point now) {
  // With items due at 5 and 9 and a time of 7, the first joins the ready list and the second
  // stays.
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    ready_.push_back(std::move(delayed_.begin()->second));
    delayed_.erase(delayed_.begin());
  }
}

void MainLoopQueue::runFront(std::unique_lock<std::mutex>& lock) {
  WorkItem item = std::move(ready_.front());
  ready_.pop_front();
  lock.unlock();
  {
    CurrentQueueScope scope(this);
    item();
    // Destroys the item's captures while the queue still counts as current and the mutex is free.
    item = nullptr;
  }
  lock.lock();
}

void MainLoopQueue::enterLoop() {
  if (looping_) dispatchFailure("the main queue \"" + label_ + "\" is already being run");
  looping_ = true;
}

void MainLoopQueue::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  enterLoop();
  while (!stopRequested_) {
    promoteDueItems(std::chrono::steady_clock::now());
    if (!ready_.empty()) {
      runFront(lock);
    } else if (!delayed_.empty()) {
      changed_.wait_until(lock, delayed_.begin()->first);
    } else {
      changed_.wait(lock);
    }
  }
  // The request is used up here, so a stop() made before run() ends that run at once, and the next
  // one starts afresh.
  stopRequested_ = false;
  looping_ = false;
}

size_t MainLoopQueue::runUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  enterLoop();
  size_t count = 0;
  // Delayed items not yet due are left in place, and a stop request is neither heeded nor cleared.
  for (;;) {
    promoteDueItems(std::chrono::steady_clock::now());
    if (ready_.empty()) break;
    runFront(lock);
    ++count;
  }
  looping_ = false;
  return count;
}

void MainLoopQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  changed_.notify_all();
}

}  // namespace nuvrel
