// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/Dispatch.h"
#include "platform/threads/DispatchTimer.h"
#include "platform/threads/ThreadGroup.h"

namespace nuvrel {

// Dispatch queues on std::thread. The main queue is the host's (a MainLoopQueue, or a queue on
// the GUI toolkit's main context); every other queue runs on threads of its own:
//  - each serial queue has one thread, started with the queue and parked while it is idle;
//  - each global queue has a fixed pool of `threadsPerGlobalQueue` threads, started with it;
//  - one timer thread per dispatcher hands delayed items to their queues when due.
//
// Shutdown: destroying the dispatcher stops and joins its timer thread; delayed items not yet
// due are destroyed without running, and so are delayed items submitted afterwards. Nothing else
// is lost: a queue ends its threads when its last reference goes, after running every item
// already submitted to it. The dispatcher holds the global queues, so their pools end with it
// unless someone else still holds one (then they end with that holder). Every thread of the
// dispatcher, its queues' and its timer's, belongs to its thread group: the owner waits there
// for the last to end (threads()->joinAll()), as a host does before it is gone.
class ThreadDispatch final : public Dispatch {
 public:
  explicit ThreadDispatch(DispatchQueueRef mainQueue, size_t threadsPerGlobalQueue = 2);
  ~ThreadDispatch() override;
  ThreadDispatch(const ThreadDispatch&) = delete;
  ThreadDispatch& operator=(const ThreadDispatch&) = delete;

  DispatchQueueRef makeSerialQueue(const std::string& label) override;
  DispatchQueueRef globalQueue(QualityOfService quality) override;
  DispatchQueueRef mainQueue() override;

  const std::shared_ptr<ThreadGroup>& threads() const { return threads_; }

 private:
  const std::shared_ptr<ThreadGroup> threads_;
  DispatchQueueRef main_;
  std::shared_ptr<DispatchTimer> timer_;
  std::array<DispatchQueueRef, 3> globals_;
};

}  // namespace nuvrel
