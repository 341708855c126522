// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/URLSession.h"

namespace nuvrel {

class ScriptedURLSession;

// A download task of the scripted session. It transfers nothing: it records what the code under
// test asks of it, and the test reports its events through ScriptedURLSessionService.
// `resume()` moves a suspended task to running; `cancel()` moves a suspended or running task to
// canceling (the test then reports the end, e.g. with `finishCancelled`). Safe from any thread.
class ScriptedDownloadTask final : public URLSessionDownloadTask {
 public:
  // `onResume` (may be empty) runs at each `resume()`, before the state changes.
  ScriptedDownloadTask(uint64_t identifier, std::optional<URLRequest> request,
                       std::weak_ptr<ScriptedURLSession> session,
                       std::function<void(ScriptedDownloadTask&)> onResume = nullptr);

  uint64_t taskIdentifier() const override;
  void resume() override;
  void cancel() override;
  URLSessionTaskState state() const override;
  std::optional<URLRequest> originalRequest() const override;
  double fractionCompleted() const override;
  std::optional<URLSessionResumeData> resumeData() const override;
  void setResumeData(std::optional<URLSessionResumeData> resumeData);

  int resumeCount() const;
  int cancelCount() const;
  void setState(URLSessionTaskState state);
  void setFractionCompleted(double fraction);
  void setOriginalRequest(std::optional<URLRequest> request);
  std::shared_ptr<ScriptedURLSession> session() const;
  // Total bytes written as last reported; yields the previous value.
  int64_t exchangeTotalBytesWritten(int64_t total);

 private:
  const uint64_t identifier_;
  const std::weak_ptr<ScriptedURLSession> session_;
  const std::function<void(ScriptedDownloadTask&)> onResume_;
  mutable std::mutex mutex_;
  std::optional<URLRequest> request_;
  URLSessionTaskState state_ = URLSessionTaskState::suspended;
  double fraction_ = 0.0;
  int resumeCount_ = 0;
  int cancelCount_ = 0;
  int64_t totalBytesWritten_ = 0;
  std::optional<URLSessionResumeData> resumeData_;
};

using ScriptedDownloadTaskRef = std::shared_ptr<ScriptedDownloadTask>;

}  // namespace nuvrel
