#include "platform/Dispatch.h"

#include <condition_variable>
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

}  // namespace nuvrel
