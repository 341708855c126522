// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Result.h"
#include "platform/ThreadAnnotations.h"

namespace nuvrel {

// The threads of one dispatcher, so that its owner can wait until every one has ended
// (joinAll). Each thread is started here and joined by whoever ends it: the queue that closes it
// (join), or, when the queue is closed on that very thread, by the group itself once the thread
// has returned: at the group's next start or join, and at the latest in joinAll. No thread of a
// group is ever detached while the group lives.
class ThreadGroup : public std::enable_shared_from_this<ThreadGroup> {
 public:
  using Id = uint64_t;

  // Each thread holds its group until it has returned.
  static std::shared_ptr<ThreadGroup> make();
  // Any thread still left is detached: one left to the group has returned already, or is the
  // thread this runs on.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `body` on a new thread of the group; the error when the system gives no thread.
  Result<Id> start(std::function<void()> body) EXCLUDES(mutex_);
  // Waits until thread `id` has ended. Called on that thread itself, it leaves the joining to
  // the group and returns at once.
  void join(Id id) EXCLUDES(mutex_);
  // Waits until every thread of the group has ended, those started meanwhile included. A thread
  // ends once its queue has been let go and has run what it was given: every holder of a queue
  // must let it go. Aborts when called on a thread of the group, which would wait for itself.
  void joinAll() EXCLUDES(mutex_);
  // The threads of the group that have not been joined yet.
  size_t size() const EXCLUDES(mutex_);

 private:
  ThreadGroup() = default;

  struct Member {
    std::thread thread;
    bool returned = false;    // its body has returned: joining it waits no longer than its exit
    bool leftToGroup = false;  // closed on itself: the group joins it
  };
  void returned(Id id) EXCLUDES(mutex_);
  // Takes out the members left to the group whose bodies have returned, to be joined.
  std::vector<std::thread> takeReturnedLeftovers() REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::condition_variable_any changed_;
  std::map<Id, Member> members_ GUARDED_BY(mutex_);
  // Threads taken out of members_ by a join that has not finished yet.
  size_t joining_ GUARDED_BY(mutex_) = 0;
  Id next_ GUARDED_BY(mutex_) = 1;
};

}  // namespace nuvrel
