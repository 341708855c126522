// SPDX-License-Identifier: MIT
#pragma once

// Clang's thread-safety analysis (-Wthread-safety) checks at compile time that a member marked
// GUARDED_BY(mutex) is only touched with that mutex held. Other compilers see empty macros.
// std::mutex carries no annotations, so guarded state uses `Mutex` and `MutexLock` below.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define NUVREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NUVREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NUVREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NUVREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NUVREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NUVREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) NUVREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) NUVREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) NUVREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NUVREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS NUVREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace nuvrel {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // For condition variables, which need the mutex itself.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for the life of a scope, as std::lock_guard does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace nuvrel
