// SPDX-License-Identifier: MIT
#include "platform/threads/ThreadDispatch.h"

#include "platform/threads/ConcurrentThreadQueue.h"
#include "platform/threads/SerialThreadQueue.h"

namespace nuvrel {

// Builds the queues of one dispatcher around a shared thread group and a shared timer. The group
// is declared before the timer and the global queues because both are constructed from it. Serial
// queues are handed to the caller and not kept here; the global ones are made once and reused.
ThreadDispatch::ThreadDispatch(DispatchQueueRef mainQueue, size_t threadsPerGlobalQueue)
    : threads_(ThreadGroup::make()), main_(std::move(mainQueue)), timer_(std::make_shared<DispatchTimer>(threads_)) {
  globals_[static_cast<size_t>(QualityOfService::background)] =
      std::make_shared<ConcurrentThreadQueue>("org.nuvrel.global.background", threadsPerGlobalQueue, threads_, timer_);
  globals_[static_cast<size_t>(QualityOfService::utility)] =
      std::make_shared<ConcurrentThreadQueue>("org.nuvrel.global.utility", threadsPerGlobalQueue, threads_, timer_);
  globals_[static_cast<size_t>(QualityOfService::userInitiated)] =
      std::make_shared<ConcurrentThreadQueue>("org.nuvrel.global.userInitiated", threadsPerGlobalQueue, threads_, timer_);
}

ThreadDispatch::~ThreadDispatch() {
  // Explicit, because a queue scheduling a delayed item may briefly hold the timer too, and
  // dropping this member would then not end it.
  timer_->shutdown();
  // The global queues' pools are joined as the members go (unless held elsewhere).
}

DispatchQueueRef ThreadDispatch::makeSerialQueue(const std::string& label) {
  return std::make_shared<SerialThreadQueue>(label, threads_, timer_);
}

DispatchQueueRef ThreadDispatch::globalQueue(QualityOfService quality) {
  // The enumerator's value is the index, so it must lie between 0 and 2.
  return globals_[static_cast<size_t>(quality)];
}

DispatchQueueRef ThreadDispatch::mainQueue() { return main_; }

}  // namespace nuvrel
