// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include "engine/DownloadTask.h"
#include "platform/URL.h"

namespace nuvrel {

// The manager's notifications that a download ended. Always called on the main queue.
class DownloadManagerDelegate {
 public:
  virtual ~DownloadManagerDelegate() = default;
  // The transfer succeeded and the file lies at `location` (the task's `location`).
  virtual void downloadDidFinish(const DownloadTaskRef& task, const URL& location) = 0;
  // The transfer ended with an error, or without a usable file.
  virtual void downloadDidFailed(const DownloadTaskRef& task) = 0;

  // A download among several that finished and waited on the main queue together.
  struct Finished {
    DownloadTaskRef task;
    URL location;
  };
  // Several downloads that finished, in the order they ended, told at once so that their saves
  // can share the library's flushes and its commit. Each is told as downloadDidFinish would
  // tell it, in that order; by default, by calling it for each.
  virtual void downloadsDidFinish(const std::vector<Finished>& finished) {
    for (const auto& download : finished) downloadDidFinish(download.task, download.location);
  }
};

using DownloadManagerDelegateRef = std::shared_ptr<DownloadManagerDelegate>;

}  // namespace nuvrel
