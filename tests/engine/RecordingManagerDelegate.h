// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/DownloadManagerDelegate.h"
#include "platform/Platform.h"

namespace nuvrel {

// Records the manager's notifications, and whether each came on the main queue.
class RecordingManagerDelegate final : public DownloadManagerDelegate {
 public:
  struct Call {
    bool finished;  // downloadDidFinish, else downloadDidFailed
    DownloadTaskRef task;
    std::optional<URL> location;
    bool onMainQueue;
  };

  void downloadDidFinish(const DownloadTaskRef& task, const URL& location) override { record({true, task, location}); }
  void downloadDidFailed(const DownloadTaskRef& task) override { record({false, task, std::nullopt}); }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // Runs after each call, with the number of calls so far.
  std::function<void(size_t)> afterCall;

 private:
  void record(Call call) {
    call.onMainQueue = Platform::current()->dispatch->mainQueue()->isCurrent();
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(call));
      count = calls_.size();
    }
    if (afterCall) afterCall(count);
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace nuvrel
