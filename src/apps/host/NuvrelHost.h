// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "sdk/runtime/BridgeRouter.h"
#include "sdk/runtime/HostPlatform.h"

namespace nuvrel {

// The JSON-lines host: script messages arrive one per line on the input, answers and events
// leave one per line on the output (nothing else is written there; log lines go to the log
// sink, standard error by default). A reader thread hands each line to the main loop, which runs
// the call through the router on the main thread.
//
// At the end of the input the host lets what was started finish: it waits until every call has
// been settled, no registered download is still running, and every ended download's
// "downloadComplete" has been written; then `run` returns 0.
class NuvrelHost {
 public:
  static constexpr size_t kDefaultMaxLineBytes = BridgeRouter::kMaxMessageBytes;

  struct Options {
    // `mainQueue` is set by the host itself.
    HostPlatform::Options platform;
    int inputFd = 0;
    int outputFd = 1;
    // A longer line gets an "error" message and is skipped.
    size_t maxLineBytes = kDefaultMaxLineBytes;
  };

  // Builds and installs the platform; throws std::runtime_error when it cannot be built.
  explicit NuvrelHost(Options options);
  ~NuvrelHost();
  NuvrelHost(const NuvrelHost&) = delete;
  NuvrelHost& operator=(const NuvrelHost&) = delete;

  // Runs until the end of the input and the end of what it started; yields the exit code.
  int run();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nuvrel
