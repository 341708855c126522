// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/URLSession.h"

namespace nuvrel {

// A session of ScriptedURLSessionService: it makes tasks (through its service, which records
// them) and owns the serial delegate queue, made from the current platform's Dispatch, on which
// every event of its tasks reaches the delegate. The delegate is held weakly.
class ScriptedURLSession final : public URLSession, public std::enable_shared_from_this<ScriptedURLSession> {
 public:
  using TaskMaker = std::function<URLSessionDownloadTaskRef(const URL&, std::weak_ptr<ScriptedURLSession>)>;

  ScriptedURLSession(std::string identifier, std::weak_ptr<URLSessionDownloadDelegate> delegate, TaskMaker makeTask);

  const std::string& identifier() const override;
  URLSessionDownloadTaskRef downloadTaskWithURL(const URL& url) override;
  // A task like downloadTaskWithURL's, whose resumeData() starts as `resumeData`.
  URLSessionDownloadTaskRef downloadTaskWithResumeData(const URL& url, const URLSessionResumeData& resumeData) override;

  DispatchQueue& delegateQueue() const override;
  std::shared_ptr<URLSessionDownloadDelegate> delegate() const;
  void setDelegate(std::weak_ptr<URLSessionDownloadDelegate> delegate);

 private:
  const std::string identifier_;
  const DispatchQueueRef delegateQueue_;
  const TaskMaker makeTask_;
  mutable std::mutex mutex_;
  std::weak_ptr<URLSessionDownloadDelegate> delegate_;
};

}  // namespace nuvrel
