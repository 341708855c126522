// SPDX-License-Identifier: MIT
#include "platform/Dispatch.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace nuvrel {

void asyncAndWait(DispatchQueue& queue, WorkItem item) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
  } wait;
  // Tells the waiter when the queue lets the item go, whether it ran it or, closed, destroyed it
  // without running it.
  struct Done {
    Wait& wait;
    ~Done() {
      std::lock_guard<std::mutex> lock(wait.mutex);
      wait.done = true;
      wait.doneChanged.notify_one();
    }
  };
  queue.async([&item, done = std::shared_ptr<Done>(new Done{wait})] { item(); });
  std::unique_lock<std::mutex> lock(wait.mutex);
  wait.doneChanged.wait(lock, [&] { return wait.done; });
}

void assertOnQueue([[maybe_unused]] const DispatchQueue& queue, [[maybe_unused]] const char* where) {
#ifndef NDEBUG
  if (queue.isCurrent()) return;
  std::fprintf(stderr, "dispatch: %s must run on queue \"%s\"\n", where, queue.label().c_str());
  std::fflush(stderr);
  std::abort();
#endif
}

}  // namespace nuvrel
