// SPDX-License-Identifier: MIT
#include "platform/threads/WorkerPool.h"

#include <utility>

#include "platform/threads/CurrentQueueScope.h"

namespace nuvrel {

std::shared_ptr<WorkerPool> WorkerPool::start(std::string label, size_t threadCount) {
  std::shared_ptr<WorkerPool> pool(new WorkerPool(std::move(label), threadCount == 0 ? 1 : threadCount));
  std::lock_guard<std::mutex> lock(pool->mutex_);
  for (size_t i = 0; i < pool->threadCount_; ++i) pool->threads_.emplace_back(&WorkerPool::run, pool);
  return pool;
}

void WorkerPool::run(std::shared_ptr<WorkerPool> pool) {
  std::unique_lock<std::mutex> lock(pool->mutex_);
  for (;;) {
    pool->wake_.wait(lock, [&] { return !pool->items_.empty() || pool->closing_; });
    if (pool->items_.empty()) return;
    WorkItem item = std::move(pool->items_.front());
    pool->items_.pop_front();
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
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

bool WorkerPool::isCurrent() const { return CurrentQueueScope::isCurrent(this); }

}  // namespace nuvrel
