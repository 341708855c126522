// SPDX-License-Identifier: MIT
#include "fakes/ManualDispatcher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace nuvrel {
namespace {

// The queues whose items the calling thread is running, innermost last.
thread_local std::vector<const void*> tRunning;

[[noreturn]] void misuse(const std::string& message) {
  std::fprintf(stderr, "ManualDispatcher: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// State common to the dispatcher and its queues, under one mutex. The dispatcher owns it and it
// owns the queues, while each queue points back weakly; that avoids an ownership cycle and lets a
// queue that outlives the dispatcher notice that it is gone.
struct ManualDispatcher::Shared {
  struct Delayed {
    std::shared_ptr<Queue> queue;
    WorkItem item;
  };

  explicit Shared(std::shared_ptr<SettableClock> c) : clock(std::move(c)) {}

  // Makes due delayed items ready. Needs the lock.
  void promoteDueItems();

  mutable std::mutex mutex;
  const std::shared_ptr<SettableClock> clock;
  // Positions matter: `mainQueue` and `globalQueue` find their queues by index, so new queues may
  // only go at the end.
  std::vector<std::shared_ptr<Queue>> queues;  // main, 3 globals, then serial queues
  // Sorted by due time; items due at the same moment keep the order in which they were added.
  std::multimap<std::chrono::system_clock::time_point, Delayed> delayed;
};

class ManualDispatcher::Queue final : public DispatchQueue, public std::enable_shared_from_this<Queue> {
 public:
  Queue(std::string label, std::weak_ptr<ManualDispatcher::Shared> shared)
      : label_(std::move(label)), shared_(std::move(shared)) {}

  const std::string& label() const override { return label_; }

  void async(WorkItem item) override {
    auto shared = shared_.lock();
    if (!shared) return;
    std::lock_guard<std::mutex> lock(shared->mutex);
    ready.push_back(std::move(item));
  }

  // With two items ready, the first of which adds a third, the two run, then `item`, and the third
  // stays queued. Once the dispatcher is gone nothing counts as earlier, but `item` still runs.
  void sync(WorkItem item) override {
    if (isCurrent()) misuse("sync on queue \"" + label_ + "\" from one of its own items would deadlock");
    size_t earlier = 0;
    if (auto shared = shared_.lock()) {
      std::lock_guard<std::mutex> lock(shared->mutex);
      // Counted once, so that items added while the earlier ones run cannot delay `item`. The lock
      // is released before anything runs.
      earlier = ready.size();
    }
    for (size_t i = 0; i < earlier && runOne(); ++i) {
    }
    runInline(item);
  }

  void asyncAfter(std::chrono::nanoseconds delay, WorkItem item) override {
    auto shared = shared_.lock();
    if (!shared) return;
    std::lock_guard<std::mutex> lock(shared->mutex);
    const auto due = shared->clock->now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay);
    // A zero or negative delay skips the delayed map and is ready at once.
    if (due <= shared->clock->now()) {
      ready.push_back(std::move(item));
    } else {
      shared->delayed.emplace(due, ManualDispatcher::Shared::Delayed{shared_from_this(), std::move(item)});
    }
  }

  // Searches the whole stack, not just its top: while an item of A syncs onto B, both queues are
  // current on this thread, so a sync from there back to A is caught.
  bool isCurrent() const override { return std::find(tRunning.begin(), tRunning.end(), this) != tRunning.end(); }

  // Runs the first ready item; false when there was none.
  bool runOne() {
    WorkItem item;
    {
      // The lock covers only taking the item out. Running it under the lock would deadlock as soon
      // as the item submitted more work, since `async` takes the same mutex.
      auto shared = shared_.lock();
      if (!shared) return false;
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (ready.empty()) return false;
      item = std::move(ready.front());
      ready.pop_front();
    }
    runInline(item);
    return true;
  }

  void runInline(WorkItem& item) {
    tRunning.push_back(this);
    item();
    // Destroys the item's captures while the queue still counts as current, so destructors that
    // check `isCurrent()` see the queue they run on.
    item = nullptr;
    tRunning.pop_back();
  }

  static Queue& of(DispatchQueue& queue) {
    auto* manual = dynamic_cast<Queue*>(&queue);
    if (manual == nullptr) misuse("not a queue of a ManualDispatcher");
    return *manual;
  }
  static Queue& of(const DispatchQueueRef& queue) {
    if (!queue) misuse("not a queue of a ManualDispatcher");
    return of(*queue);
  }

  std::deque<WorkItem> ready;  // guarded by the shared mutex

 private:
  const std::string label_;
  const std::weak_ptr<ManualDispatcher::Shared> shared_;
};

// Moves items in due order to the back of their own queues, behind what is already ready there. An
// item due exactly now is included.
void ManualDispatcher::Shared::promoteDueItems() {
  const auto now = clock->now();
  while (!delayed.empty() && delayed.begin()->first <= now) {
    auto& entry = delayed.begin()->second;
    entry.queue->ready.push_back(std::move(entry.item));
    delayed.erase(delayed.begin());
  }
}

ManualDispatcher::ManualDispatcher(std::shared_ptr<SettableClock> clock)
    : shared_(std::make_shared<Shared>(std::move(clock))) {
  // The order of the labels fixes the indexes: main is 0 and the globals are 1 to 3.
  for (const char* label : {"org.nuvrel.tests.main", "org.nuvrel.tests.global.background",
                            "org.nuvrel.tests.global.utility", "org.nuvrel.tests.global.userInitiated"}) {
    shared_->queues.push_back(std::make_shared<Queue>(label, shared_));
  }
}

ManualDispatcher::~ManualDispatcher() {
  // Items are destroyed after the queues stop taking new ones, and outside the lock.
  std::vector<std::deque<WorkItem>> ready;
  std::multimap<std::chrono::system_clock::time_point, Shared::Delayed> delayed;
  std::vector<std::shared_ptr<Queue>> queues;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    for (auto& queue : shared_->queues) ready.push_back(std::move(queue->ready));
    delayed.swap(shared_->delayed);
    queues.swap(shared_->queues);
  }
  // From here the queues' weak pointers no longer lead to this dispatcher's state. The locals are
  // destroyed after this line, so a capture whose destructor submits work has it dropped and meets
  // no held mutex.
  shared_.reset();
}

DispatchQueueRef ManualDispatcher::makeSerialQueue(const std::string& label) {
  auto queue = std::make_shared<Queue>(label, shared_);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->queues.push_back(queue);
  return queue;
}

DispatchQueueRef ManualDispatcher::globalQueue(QualityOfService quality) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // The numeric value of `quality` is the offset past the main queue, so it must run from 0 to 2
  // in the order of the constructor's labels.
  return shared_->queues[1 + static_cast<size_t>(quality)];
}

DispatchQueueRef ManualDispatcher::mainQueue() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->queues[0];
}

size_t ManualDispatcher::drain(const DispatchQueueRef& queue) { return drain(Queue::of(queue)); }

size_t ManualDispatcher::drain(DispatchQueue& queue) {
  Queue& manual = Queue::of(queue);
  if (manual.isCurrent()) misuse("drain of queue \"" + manual.label() + "\" from one of its own items");
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Picks up items that became due because the clock was moved directly and not through
    // `advanceBy`. It does so for all queues, not just the one drained.
    shared_->promoteDueItems();
  }
  // The loop ends only when the queue is empty, so an item that keeps resubmitting itself would
  // keep it going forever.
  size_t count = 0;
  while (manual.runOne()) ++count;
  return count;
}

size_t ManualDispatcher::drainMain() { return drain(mainQueue()); }

size_t ManualDispatcher::drainAll() {
  size_t total = 0;
  for (;;) {
    std::vector<std::shared_ptr<Queue>> queues;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      // Works on a copy, since items may make queues while they run; those join in the next pass.
      queues = shared_->queues;
    }
    size_t ran = 0;
    for (auto& queue : queues) ran += drain(queue);
    // Only a full pass that ran nothing ends the loop, because a later queue may post to one
    // already drained. A serial item that posts one item to main takes three passes (1, 1, 0) and
    // yields 2.
    if (ran == 0) return total;
    total += ran;
  }
}

void ManualDispatcher::advanceBy(std::chrono::nanoseconds duration) {
  // The clock must move before the promotion, which compares due times with it. With items due in
  // 1 s and 3 s, advancing by 2 s leaves `readyCount()` at 1 and `pendingCount()` at 2.
  shared_->clock->advance(duration);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->promoteDueItems();
}

size_t ManualDispatcher::pendingCount() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  size_t count = shared_->delayed.size();
  for (auto& queue : shared_->queues) count += queue->ready.size();
  return count;
}

size_t ManualDispatcher::readyCount() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  size_t count = 0;
  for (auto& queue : shared_->queues) count += queue->ready.size();
  return count;
}

size_t ManualDispatcher::readyCount(const DispatchQueueRef& queue) const {
  Queue& manual = Queue::of(queue);
  // This dispatcher's mutex guards `ready` only for its own queues, so `queue` must be one of
  // them.
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return manual.ready.size();
}

DispatchQueueRef ManualDispatcher::queueWithLabel(const std::string& label) const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (auto& queue : shared_->queues) {
    if (queue->label() == label) return queue;
  }
  return nullptr;
}

}  // namespace nuvrel
