// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "fakes/SettableClock.h"
#include "platform/Dispatch.h"

namespace nuvrel {

// Dispatch queues that run nothing by themselves: items wait until the test drains their queue,
// and then run on the test's thread. Delayed items wait on virtual time: `advanceBy` moves the
// clock and makes the items that became due ready (it does not run them).
//
// Every queue is serial, the global ones included. `isCurrent()` is true while an item of that
// queue runs. `sync` on a queue from outside it runs the queue's ready items submitted before it,
// then the item itself, inline on the caller; `sync` on a queue from one of its own items
// (directly or through other queues' inline syncs) aborts, as it would deadlock for real.
//
// Submitting is safe from any thread; draining is meant for one thread at a time. Items still
// pending when the dispatcher goes are destroyed without running; queues that outlive it drop
// what they are given.
class ManualDispatcher final : public Dispatch {
 public:
  explicit ManualDispatcher(std::shared_ptr<SettableClock> clock);
  ~ManualDispatcher() override;
  ManualDispatcher(const ManualDispatcher&) = delete;
  ManualDispatcher& operator=(const ManualDispatcher&) = delete;

  DispatchQueueRef makeSerialQueue(const std::string& label) override;
  DispatchQueueRef globalQueue(QualityOfService quality) override;
  DispatchQueueRef mainQueue() override;

  // Runs the ready items of `queue` (one of this dispatcher's), those they add to it included,
  // until it has none; yields how many ran.
  size_t drain(const DispatchQueueRef& queue);
  size_t drain(DispatchQueue& queue);
  size_t drainMain();
  // Drains queue after queue (main, global, serial in the order made) until no queue has a
  // ready item; yields how many ran.
  size_t drainAll();

  // Moves the clock on and makes the delayed items that are due by then ready, in due order.
  void advanceBy(std::chrono::nanoseconds duration);

  // Items not yet run: ready and delayed.
  size_t pendingCount() const;
  size_t readyCount() const;
  size_t readyCount(const DispatchQueueRef& queue) const;
  // The first queue made with `label`, or null.
  DispatchQueueRef queueWithLabel(const std::string& label) const;

 private:
  struct Shared;
  class Queue;
  std::shared_ptr<Shared> shared_;
};

}  // namespace nuvrel
