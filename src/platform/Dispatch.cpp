// SPDX-License-Identifier: MIT
#include "platform/Dispatch.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace nuvrel {

void asyncAndWait(DispatchQueue& queue, WorkItem item) {
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;
  queue.async([&] {
    item();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    doneChanged.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  doneChanged.wait(lock, [&] { return done; });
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
