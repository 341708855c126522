// SPDX-License-Identifier: MIT
#include "fakes/ScriptedURLSessionService.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

namespace nuvrel {
namespace {

// Task identifiers are unique within the process, as the interface asks.
std::atomic<uint64_t> gNextTaskIdentifier{1};

}  // namespace

ScriptedURLSessionService::ScriptedURLSessionService(std::filesystem::path temporaryDirectory)
    : temporaryDirectory_(std::move(temporaryDirectory)) {}

// Returns the live session for the identifier with its delegate replaced, or makes a new one. One
// lock covers both lookup and insertion, so two simultaneous requests for an identifier cannot
// each make a session.
URLSessionRef ScriptedURLSessionService::backgroundSession(const std::string& identifier,
                                                           std::weak_ptr<URLSessionDownloadDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(identifier);
  // An unseen identifier gets an empty weak_ptr here, which locks to null like that of a destroyed
  // session. Two requests for "a" while the first session is held leave two entries in requests_
  // and sessionsMade_ at 1.
  if (auto existing = sessions_[identifier].lock()) {
    existing->setDelegate(std::move(delegate));
    return existing;
  }
  // The session may outlive the service: it records its tasks through a shared list.
  auto makeTask = [tasks = tasks_](const URL& url,
                                   std::weak_ptr<ScriptedURLSession> session) -> URLSessionDownloadTaskRef {
    // Numbering and recording under one lock keeps the list in identifier order, and gives the
    // task the onResume callback set at that moment.
    std::lock_guard<std::mutex> lock(tasks->mutex);
    auto task = std::make_shared<ScriptedDownloadTask>(gNextTaskIdentifier.fetch_add(1), URLRequest{url},
                                                       std::move(session), tasks->onResume);
    tasks->made.push_back(task);
    return task;
  };
  auto session = std::make_shared<ScriptedURLSession>(identifier, std::move(delegate), std::move(makeTask));
  sessions_[identifier] = session;
  ++sessionsMade_;
  return session;
}

void ScriptedURLSessionService::setOnResume(std::function<void(ScriptedDownloadTask&)> onResume) {
  std::lock_guard<std::mutex> lock(tasks_->mutex);
  tasks_->onResume = std::move(onResume);
}

std::vector<std::string> ScriptedURLSessionService::sessionRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t ScriptedURLSessionService::sessionsMade() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessionsMade_;
}

std::vector<ScriptedDownloadTaskRef> ScriptedURLSessionService::tasks() const {
  std::lock_guard<std::mutex> lock(tasks_->mutex);
  return tasks_->made;
}

// An index past the end gives null, so a test can ask for a task that has not been made yet.
ScriptedDownloadTaskRef ScriptedURLSessionService::task(size_t index) const {
  std::lock_guard<std::mutex> lock(tasks_->mutex);
  return index < tasks_->made.size() ? tasks_->made[index] : nullptr;
}

ScriptedDownloadTaskRef ScriptedURLSessionService::lastTask() const {
  std::lock_guard<std::mutex> lock(tasks_->mutex);
  return tasks_->made.empty() ? nullptr : tasks_->made.back();
}

// The event methods all deliver through here. The queued item holds the task strongly, so the task
// lives until its event has run or been dropped.
void ScriptedURLSessionService::post(const ScriptedDownloadTaskRef& task, Event event) {
  auto session = task->session();
  if (!session) return;
  // The item holds the session weakly: a session that is gone reports nothing.
  std::weak_ptr<ScriptedURLSession> weakSession = session;
  session->delegateQueue().async([weakSession, task, event = std::move(event)] {
    auto session = weakSession.lock();
    if (!session) return;
    // The delegate is looked up when the item runs, so a setDelegate made after posting redirects
    // events that are still queued.
    auto delegate = session->delegate();
    if (!delegate) return;
    event(*session, *delegate, *task);
  });
}

void ScriptedURLSessionService::writeData(const ScriptedDownloadTaskRef& task, int64_t totalWritten,
                                          int64_t totalExpected, double fraction) {
  post(task, [totalWritten, totalExpected, fraction](URLSession& session, URLSessionDownloadDelegate& delegate,
                                                     ScriptedDownloadTask& task) {
    task.setFractionCompleted(fraction);
    // The increment is worked out on the queue, so each write is measured from the one delivered
    // before it: a total of 250 after a total of 100 reports 150 new bytes.
    const int64_t previous = task.exchangeTotalBytesWritten(totalWritten);
    delegate.didWriteData(session, task, totalWritten - previous, totalWritten, totalExpected);
  });
}

// Task identifiers are not reused within the process, so two tasks never share a file name there.
std::filesystem::path ScriptedURLSessionService::temporaryFileFor(const ScriptedDownloadTaskRef& task) const {
  return temporaryDirectory_ / ("download-" + std::to_string(task->taskIdentifier()) + ".tmp");
}

void ScriptedURLSessionService::finishDownloading(const ScriptedDownloadTaskRef& task, const std::string& bytes) {
  auto path = temporaryFileFor(task);
  // The file is written inside the queued item: it does not exist before the event is delivered,
  // and none is made if the session or delegate is gone.
  post(task, [path, bytes](URLSession& session, URLSessionDownloadDelegate& delegate, ScriptedDownloadTask& task) {
    {
      // The inner block closes the stream, flushing its buffer, before the delegate is told of the
      // file.
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!file) {
        std::fprintf(stderr, "ScriptedURLSessionService: cannot write %s\n", path.c_str());
        std::abort();
      }
    }
    delegate.didFinishDownloadingTo(session, task, URL::fileURL(path.string()));
    std::error_code ignored;
    // The delegate may already have moved the file away; the error_code overload keeps a failed
    // removal from throwing.
    std::filesystem::remove(path, ignored);
  });
}

void ScriptedURLSessionService::finishDownloadingWithoutFile(const ScriptedDownloadTaskRef& task) {
  auto path = temporaryFileFor(task);
  post(task, [path](URLSession& session, URLSessionDownloadDelegate& delegate, ScriptedDownloadTask& task) {
    delegate.didFinishDownloadingTo(session, task, URL::fileURL(path.string()));
  });
}

void ScriptedURLSessionService::complete(const ScriptedDownloadTaskRef& task, ErrorRef error) {
  post(task, [error](URLSession& session, URLSessionDownloadDelegate& delegate, ScriptedDownloadTask& task) {
    // Set before the callback so that the delegate finds the task completed. Until the queue runs
    // this item, the task keeps its earlier state.
    task.setState(URLSessionTaskState::completed);
    delegate.didCompleteWithError(session, task, error);
  });
}

void ScriptedURLSessionService::finishCancelled(const ScriptedDownloadTaskRef& task) {
  complete(task, makeError(kURLErrorDomain, kURLErrorCancelled, "cancelled"));
}

// The three events are separate items on one serial queue, so they arrive in the order posted
// here, and a test may drain them together.
void ScriptedURLSessionService::succeed(const ScriptedDownloadTaskRef& task, const std::string& bytes) {
  const auto size = static_cast<int64_t>(bytes.size());
  writeData(task, size, size, 1.0);
  finishDownloading(task, bytes);
  complete(task, nullptr);
}

}  // namespace nuvrel
