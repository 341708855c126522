// SPDX-License-Identifier: MIT
#include "platform/threads/ThreadGroup.h"

#include <string>
#include <system_error>
#include <utility>

#include "platform/threads/CurrentQueueScope.h"

namespace nuvrel {
namespace {

// Starts threads, records which bodies have returned, and joins the threads outside the lock. A
// member stays in the map from its start until a joiner moves its thread out. The running thread
// reports its own return, which lets a thread closed on itself be collected by a later start or
// join. The mutex guards the map and the counter of joins in progress; the condition variable
// announces changes to either.
void joinEach(std::vector<std::thread>& threads) {
  for (auto& thread : threads) thread.join();
}

}  // namespace

std::shared_ptr<ThreadGroup> ThreadGroup::make() { return std::shared_ptr<ThreadGroup>(new ThreadGroup()); }

ThreadGroup::~ThreadGroup() {
  MutexLock lock(mutex_);
  for (auto& [id, member] : members_) {
    // Destroying a std::thread that is still joinable would terminate the process.
    if (member.thread.joinable()) member.thread.detach();
  }
}

Result<ThreadGroup::Id> ThreadGroup::start(std::function<void()> body) {
  std::vector<std::thread> leftovers;
  Id id;
  {
    MutexLock lock(mutex_);
    leftovers = takeReturnedLeftovers();
    id = next_++;
    // The entry is filled with the lock held, so a body that returns at once blocks in returned()
    // until its thread handle is stored.
    Member& member = members_[id];
    try {
      // The body, and what it holds, goes before the thread counts as returned.
      member.thread = std::thread([group = shared_from_this(), id, body = std::move(body)]() mutable {
        body();
        body = nullptr;
        group->returned(id);
      });
    } catch (const std::system_error& error) {
      members_.erase(id);
      return makeError("NuvrelThreadErrorDomain", error.code().value(),
                       std::string("cannot start a thread: ") + error.what());
    }
  }
  joinEach(leftovers);
  return id;
}

void ThreadGroup::returned(Id id) {
  MutexLock lock(mutex_);
  auto found = members_.find(id);
  // The entry is gone when join() has already taken the thread out and is waiting for it; that
  // joiner needs no flag.
  if (found != members_.end()) found->second.returned = true;
  changed_.notify_all();
}

void ThreadGroup::join(Id id) {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mutex_);
    threads = takeReturnedLeftovers();
    auto found = members_.find(id);
    if (found != members_.end()) {
      if (found->second.thread.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself, so it is only marked here and collected once its body has
        // returned.
        found->second.leftToGroup = true;
      } else {
        threads.push_back(std::move(found->second.thread));
        members_.erase(found);
      }
    }
    // Keeps threads already out of the map visible to joinAll() and size(). With one leftover and
    // thread `id` taken, the count rises by 2, and falls by 2 after both joins.
    joining_ += threads.size();
  }
  joinEach(threads);
  MutexLock lock(mutex_);
  joining_ -= threads.size();
  changed_.notify_all();
}

void ThreadGroup::joinAll() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      MutexLock lock(mutex_);
      for (const auto& [id, member] : members_) {
        if (member.thread.get_id() == std::this_thread::get_id()) {
          dispatchFailure("a thread of a group waited for every thread of its group, itself included");
        }
      }
      // Every thread still here is waited for until its body has returned; a thread another
      // joiner took out, until that join is done.
      for (;;) {
        bool waiting = joining_ > 0;
        for (const auto& [id, member] : members_) waiting = waiting || !member.returned;
        if (!waiting) break;
        // Releases the mutex while waiting, so that returned() and join() can make their changes;
        // the condition is then worked out afresh.
        changed_.wait(mutex_);
      }
      if (members_.empty()) return;
      for (auto& [id, member] : members_) threads.push_back(std::move(member.thread));
      members_.clear();
    }
    // A body may have started another thread before returning: the next round waits for it.
    joinEach(threads);
  }
}

size_t ThreadGroup::size() const {
  MutexLock lock(mutex_);
  return members_.size() + joining_;
}

std::vector<std::thread> ThreadGroup::takeReturnedLeftovers() {
  std::vector<std::thread> threads;
  for (auto it = members_.begin(); it != members_.end();) {
    // Both flags are needed: a marked thread may still be running its body, and a returned but
    // unmarked one still belongs to whoever will call join() with its id.
    if (it->second.leftToGroup && it->second.returned) {
      threads.push_back(std::move(it->second.thread));
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
  return threads;
}

}  // namespace nuvrel
