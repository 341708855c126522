// SPDX-License-Identifier: MIT
#include "curl/RecordingSessionDelegate.h"

#include <chrono>
#include <fstream>
#include <sstream>

namespace nuvrel {

// Turns each delegate callback into an Event and keeps it under its task's identifier, so that a
// test can wait for it and inspect it later. The callbacks fill in their own fields and pass the
// event to record, which adds the task's state, runs the hook, stores the event and wakes the
// waiters. One mutex guards the events, the hook and the queue, while the count of running
// callbacks is atomic.
void RecordingSessionDelegate::didWriteData(URLSession&, URLSessionDownloadTask& task, int64_t bytesWritten,
                                     int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
  Event event{Event::Kind::wroteData};
  event.bytesWritten = bytesWritten;
  event.totalBytesWritten = totalBytesWritten;
  event.totalBytesExpected = totalBytesExpectedToWrite;
  record(task, std::move(event));
}

void RecordingSessionDelegate::didFinishDownloadingTo(URLSession&, URLSessionDownloadTask& task, const URL& location) {
  Event event{Event::Kind::finished};
  event.location = location.path();
  std::ifstream file(event.location, std::ios::binary);
  // A file that can't be opened leaves `body` unset, while an empty one gives an empty string, so
  // the two can be told apart.
  if (file) {
    std::ostringstream content;
    content << file.rdbuf();
    event.body = content.str();
  }
  record(task, std::move(event));
}

void RecordingSessionDelegate::didCompleteWithError(URLSession&, URLSessionDownloadTask& task, const ErrorRef& error) {
  Event event{Event::Kind::completed};
  event.error = error;
  record(task, std::move(event));
}

void RecordingSessionDelegate::record(URLSessionDownloadTask& task, Event event) {
  // A previous count above zero means another callback is still inside record; the later one gets
  // the mark.
  event.overlapped = inCallback_.fetch_add(1) != 0;
  event.state = task.state();
  event.fraction = task.fractionCompleted();
  std::function<void(URLSessionDownloadTask&, const Event&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    event.onDelegateQueue = !delegateQueue_ || delegateQueue_->isCurrent();
    hook = hook_;
  }
  // The hook is a copy called with the mutex free, so it may use setHook or events without a
  // deadlock. The event is stored only afterwards: the hook can't find it in events yet, and a
  // waiter sees it only once the hook has returned.
  if (hook) hook(task, event);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_[task.taskIdentifier()].push_back(std::move(event));
  }
  inCallback_.fetch_sub(1);
  changed_.notify_all();
}

void RecordingSessionDelegate::setHook(std::function<void(URLSessionDownloadTask&, const Event&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void RecordingSessionDelegate::setDelegateQueue(DispatchQueueRef queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegateQueue_ = std::move(queue);
}

std::vector<RecordingSessionDelegate::Event> RecordingSessionDelegate::events(uint64_t taskIdentifier) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = events_.find(taskIdentifier);
  return it == events_.end() ? std::vector<Event>{} : it->second;
}

size_t RecordingSessionDelegate::completedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const auto& [identifier, events] : events_) {
    for (const auto& event : events) count += event.kind == Event::Kind::completed ? 1 : 0;
  }
  return count;
}

bool RecordingSessionDelegate::waitForCompletion(uint64_t taskIdentifier) const {
  return waitFor(taskIdentifier, [](const Event& event) { return event.kind == Event::Kind::completed; });
}

bool RecordingSessionDelegate::waitFor(uint64_t taskIdentifier,
                                       const std::function<bool(const Event&)>& predicate) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Events stored before the wait count too, as each check goes through the task's whole list. The
  // predicate runs with the mutex held, so it must not call this delegate's locking methods.
  return changed_.wait_for(lock, std::chrono::minutes(1), [&] {
    auto it = events_.find(taskIdentifier);
    if (it == events_.end()) return false;
    for (const auto& event : it->second) {
      if (predicate(event)) return true;
    }
    return false;
  });
}

}  // namespace nuvrel
