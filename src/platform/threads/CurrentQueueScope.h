// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace nuvrel {

// Marks the calling thread as running an item of the queue identified by `key` for the life of
// the scope. Scopes nest (an item that runs another queue's item inline keeps its own queue
// current as well), so a queue can tell whether a `sync` on it would wait for itself.
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(const void* key);
  ~CurrentQueueScope();
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

  // True while the calling thread is inside a scope for `key`.
  static bool isCurrent(const void* key);

 private:
  const void* key_;
  const CurrentQueueScope* outer_;
};

// Reports a misuse of a queue on standard error and aborts.
[[noreturn]] void dispatchFailure(const std::string& message);

}  // namespace nuvrel
