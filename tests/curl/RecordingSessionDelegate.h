// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/URLSession.h"

namespace nuvrel {

// A session delegate that records every transfer callback with what could be seen during it.
class RecordingSessionDelegate final : public URLSessionDownloadDelegate {
 public:
  struct Event {
    enum class Kind { wroteData, finished, completed } kind;
    int64_t bytesWritten = 0;
    int64_t totalBytesWritten = 0;
    int64_t totalBytesExpected = 0;
    std::string location;               // finished: the file's path
    std::optional<std::string> body;    // finished: the file's content, read during the call
    ErrorRef error;                     // completed
    URLSessionTaskState state = URLSessionTaskState::running;
    double fraction = 0;
    bool onDelegateQueue = false;
    bool overlapped = false;            // another callback of this delegate ran at the same time
  };

  // `delegateQueue`: the queue every callback must run on (null: not checked).
  explicit RecordingSessionDelegate(DispatchQueueRef delegateQueue = nullptr)
      : delegateQueue_(std::move(delegateQueue)) {}

  void didWriteData(URLSession& session, URLSessionDownloadTask& task, int64_t bytesWritten, int64_t totalBytesWritten,
                    int64_t totalBytesExpectedToWrite) override;
  void didFinishDownloadingTo(URLSession& session, URLSessionDownloadTask& task, const URL& location) override;
  void didCompleteWithError(URLSession& session, URLSessionDownloadTask& task, const ErrorRef& error) override;

  // Called on the delegate queue after each event is recorded.
  void setHook(std::function<void(URLSessionDownloadTask&, const Event&)> hook);
  void setDelegateQueue(DispatchQueueRef queue);

  std::vector<Event> events(uint64_t taskIdentifier) const;
  size_t completedCount() const;
  // Waits until the task's end was reported; false after a minute (a hang, not a slow run).
  bool waitForCompletion(uint64_t taskIdentifier) const;
  // Waits until some event of the task satisfies `predicate`.
  bool waitFor(uint64_t taskIdentifier, const std::function<bool(const Event&)>& predicate) const;

 private:
  void record(URLSessionDownloadTask& task, Event event);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  DispatchQueueRef delegateQueue_;
  std::map<uint64_t, std::vector<Event>> events_;
  std::function<void(URLSessionDownloadTask&, const Event&)> hook_;
  std::atomic<int> inCallback_{0};
};

}  // namespace nuvrel
