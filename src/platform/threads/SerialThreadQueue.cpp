#include "platform/threads/SerialThreadQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/threads/CurrentQueueScope.h"

namespace nuvrel {

// Shared by the queue object and its thread, so that a thread left to finish on its own still
// has its items.
struct SerialThreadQueue::Core {
  explicit Core(std::string name) : label(std::move(name)) {}

  const std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<WorkItem> items;
  bool closing = false;
  std::thread thread;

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
        item = nullptr;  // captures are let go while the queue is still current
      }
      lock.lock();
    }
  }
};

SerialThreadQueue::SerialThreadQueue(std::string label, std::weak_ptr<DispatchTimer> timer)
    : core_(std::make_shared<Core>(std::move(label))), timer_(std::move(timer)) {
  // Started now rather than at the first item, so that the thread count of a process does not
  // depend on how far its work has come.
  core_->thread = std::thread(&Core::run, core_);
}

SerialThreadQueue::~SerialThreadQueue() {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->closing = true;
  }
  core_->wake.notify_one();
  if (core_->thread.joinable()) {
    if (core_->thread.get_id() == std::this_thread::get_id()) {
      core_->thread.detach();
    } else {
      core_->thread.join();
    }
  }
}

const std::string& SerialThreadQueue::label() const { return core_->label; }

void SerialThreadQueue::async(WorkItem item) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->items.push_back(std::move(item));
  core_->wake.notify_one();
}

void SerialThreadQueue::sync(WorkItem item) {
  if (isCurrent()) {
    dispatchFailure("sync on serial queue \"" + core_->label + "\" from an item of that queue would deadlock");
  }
  asyncAndWait(*this, std::move(item));
}

void SerialThreadQueue::asyncAfter(std::chrono::nanoseconds delay, WorkItem item) {
  if (auto timer = timer_.lock()) timer->schedule(delay, shared_from_this(), std::move(item));
}

bool SerialThreadQueue::isCurrent() const { return CurrentQueueScope::isCurrent(core_.get()); }

}  // namespace nuvrel
