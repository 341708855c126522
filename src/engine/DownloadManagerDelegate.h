// SPDX-License-Identifier: MIT
#pragma once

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
};

using DownloadManagerDelegateRef = std::shared_ptr<DownloadManagerDelegate>;

}  // namespace nuvrel
