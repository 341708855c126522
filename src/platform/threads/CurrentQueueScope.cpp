// SPDX-License-Identifier: MIT
#include "platform/threads/CurrentQueueScope.h"

#include <cstdio>
#include <cstdlib>

namespace nuvrel {
namespace {

// Keeps, per thread, a linked list of open scopes, innermost first, which a queue searches by key
// to detect its own items.
thread_local const CurrentQueueScope* tInnermostScope = nullptr;

}  // namespace

CurrentQueueScope::CurrentQueueScope(const void* key) : key_(key), outer_(tInnermostScope) {
  tInnermostScope = this;
}

// Restoring the outer scope is right only if scopes end in reverse order on their own thread.
CurrentQueueScope::~CurrentQueueScope() { tInnermostScope = outer_; }

bool CurrentQueueScope::isCurrent(const void* key) {
  for (const CurrentQueueScope* scope = tInnermostScope; scope != nullptr; scope = scope->outer_) {
    if (scope->key_ == key) return true;
  }
  return false;
}

void dispatchFailure(const std::string& message) {
  std::fprintf(stderr, "dispatch: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace nuvrel
