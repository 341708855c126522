// SPDX-License-Identifier: MIT
#include "fakes/ScriptedDownloadTask.h"

#include <utility>

namespace nuvrel {

// Stands in for a download task by keeping state, counters and reported values that the test sets
// and the code under test reads. `resume()` and `cancel()` count each call but change the state
// only from the states they apply to. The mutex guards what can change; the identifier, session
// link and callback are const and are read without it.
ScriptedDownloadTask::ScriptedDownloadTask(uint64_t identifier, std::optional<URLRequest> request,
                                           std::weak_ptr<ScriptedURLSession> session,
                                           std::function<void(ScriptedDownloadTask&)> onResume)
    : identifier_(identifier),
      session_(std::move(session)),
      onResume_(std::move(onResume)),
      request_(std::move(request)) {}

uint64_t ScriptedDownloadTask::taskIdentifier() const { return identifier_; }

void ScriptedDownloadTask::resume() {
  // Runs outside the lock, so the callback may use the task's own methods. It still sees the old
  // state and count.
  if (onResume_) onResume_(*this);
  std::lock_guard<std::mutex> lock(mutex_);
  ++resumeCount_;
  // Checked after the callback: if that has set another state, such as canceling, it is kept.
  if (state_ == URLSessionTaskState::suspended) state_ = URLSessionTaskState::running;
}

void ScriptedDownloadTask::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++cancelCount_;
  // A second cancel raises the count to 2 but leaves the state alone, as does cancelling a task
  // that has already ended.
  if (state_ == URLSessionTaskState::suspended || state_ == URLSessionTaskState::running) {
    state_ = URLSessionTaskState::canceling;
  }
}

URLSessionTaskState ScriptedDownloadTask::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::optional<URLRequest> ScriptedDownloadTask::originalRequest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_;
}

double ScriptedDownloadTask::fractionCompleted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fraction_;
}

std::optional<URLSessionResumeData> ScriptedDownloadTask::resumeData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resumeData_;
}

void ScriptedDownloadTask::setResumeData(std::optional<URLSessionResumeData> resumeData) {
  std::lock_guard<std::mutex> lock(mutex_);
  resumeData_ = std::move(resumeData);
}

int ScriptedDownloadTask::resumeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resumeCount_;
}

int ScriptedDownloadTask::cancelCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelCount_;
}

void ScriptedDownloadTask::setState(URLSessionTaskState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

void ScriptedDownloadTask::setFractionCompleted(double fraction) {
  std::lock_guard<std::mutex> lock(mutex_);
  fraction_ = fraction;
}

void ScriptedDownloadTask::setOriginalRequest(std::optional<URLRequest> request) {
  std::lock_guard<std::mutex> lock(mutex_);
  request_ = std::move(request);
}

// Null once the session is gone, as the task does not keep it alive.
std::shared_ptr<ScriptedURLSession> ScriptedDownloadTask::session() const { return session_.lock(); }

int64_t ScriptedDownloadTask::exchangeTotalBytesWritten(int64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Swaps under one lock, so a caller can work out the step since the last report: totals of 100
  // and then 250 yield 0 and then 100, making the second step 150.
  return std::exchange(totalBytesWritten_, total);
}

}  // namespace nuvrel
