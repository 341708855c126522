// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace nuvrel {

using WorkItem = std::function<void()>;

// Qualities of service of the global concurrent queues.
enum class QualityOfService { background, utility, userInitiated };

// A queue of work items.
//
// Ordering guarantees:
//  - A serial queue runs one item at a time, in submission order.
//  - `sync` returns after the item ran; on a serial queue every item submitted before it has run
//    by then. Calling `sync` on a serial queue from an item running on that same queue is a
//    programming error and is caught by an assertion (it would otherwise deadlock).
//  - `asyncAfter` runs the item no earlier than `delay` after the call, measured on the
//    dispatcher's clock (virtual time in tests); items due at the same moment keep their order.
//  - The global queues are concurrent: their items may run at the same time on different threads.
class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  virtual const std::string& label() const = 0;
  virtual void async(WorkItem item) = 0;
  virtual void sync(WorkItem item) = 0;
  virtual void asyncAfter(std::chrono::nanoseconds delay, WorkItem item) = 0;
  // True while the calling thread runs an item of this queue (for debug checks).
  virtual bool isCurrent() const = 0;
};

using DispatchQueueRef = std::shared_ptr<DispatchQueue>;

// Submits `item` with `queue.async` and blocks until it has run, or until the queue destroyed it
// without running it (a closed main queue): the body of `sync` for a serial queue whose items run
// on a thread other than the caller's. The caller checks first
// that it is not running on `queue`.
void asyncAndWait(DispatchQueue& queue, WorkItem item);

// The debug check at the entry of code that must run on `queue`: unless the calling thread runs
// an item of `queue`, reports `where` and the queue's label on standard error and aborts. Checks
// nothing when NDEBUG is defined, as `assert` does.
void assertOnQueue(const DispatchQueue& queue, const char* where);

class Dispatch {
 public:
  virtual ~Dispatch() = default;
  virtual DispatchQueueRef makeSerialQueue(const std::string& label) = 0;
  virtual DispatchQueueRef globalQueue(QualityOfService quality) = 0;
  // The main queue: serial, run by the host (its own loop, or the GUI toolkit's main context).
  virtual DispatchQueueRef mainQueue() = 0;
};

}  // namespace nuvrel
