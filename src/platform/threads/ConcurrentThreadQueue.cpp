#include "platform/threads/ConcurrentThreadQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/threads/CurrentQueueScope.h"

namespace nuvrel {

struct ConcurrentThreadQueue::Core {
  Core(std::string name, size_t count) : label(std::move(name)), threadCount(count == 0 ? 1 : count) {}

  const std::string label;
  const size_t threadCount;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<WorkItem> items;
  bool closing = false;
  std::vector<std::thread> threads;

  static void run(std::shared_ptr<Core> core) {
    std::unique_lock<std::mutex> lock(core->mutex);
    for (;;) {
      core->wake.wait(lock, [&] { return !core->items.empty() || core->closing; });
      if (core->items.empty()) return;
      WorkItem item = std::move(core->items.front());
      core->items.pop_front();
      lock.unlock();
      {
        CurrentQueueScope scope(core.get());
        item();
        item = nullptr;
      }
      lock.lock();
    }
  }
};

ConcurrentThreadQueue::ConcurrentThreadQueue(std::string label, size_t threadCount,
                                             std::weak_ptr<DispatchTimer> timer)
    : core_(std::make_shared<Core>(std::move(label), threadCount)), timer_(std::move(timer)) {
  // Every thread starts now, so that the process has as many threads under load as at rest.
  std::lock_guard<std::mutex> lock(core_->mutex);
  for (size_t i = 0; i < core_->threadCount; ++i) core_->threads.emplace_back(&Core::run, core_);
}

ConcurrentThreadQueue::~ConcurrentThreadQueue() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->closing = true;
    threads.swap(core_->threads);
  }
  core_->wake.notify_all();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

const std::string& ConcurrentThreadQueue::label() const { return core_->label; }

void ConcurrentThreadQueue::async(WorkItem item) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->items.push_back(std::move(item));
  core_->wake.notify_one();
}

void ConcurrentThreadQueue::sync(WorkItem item) {
  CurrentQueueScope scope(core_.get());
  item();
}

void ConcurrentThreadQueue::asyncAfter(std::chrono::nanoseconds delay, WorkItem item) {
  if (auto timer = timer_.lock()) timer->schedule(delay, shared_from_this(), std::move(item));
}

bool ConcurrentThreadQueue::isCurrent() const { return CurrentQueueScope::isCurrent(core_.get()); }

}  // namespace nuvrel
