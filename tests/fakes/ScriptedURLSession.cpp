// SPDX-License-Identifier: MIT
#include "fakes/ScriptedURLSession.h"

#include <utility>

#include "fakes/ScriptedDownloadTask.h"
#include "platform/Platform.h"

namespace nuvrel {

// Passes each task request to makeTask_ along with a weak reference to the session, and holds the
// queue and delegate used to report events. That reference comes from weak_from_this(), so a
// shared_ptr must own the session before a task is requested. The queue's name uses identifier_,
// which is declared, and so initialized, before it. Only delegate_ changes later, hence mutex_
// guards it alone.
ScriptedURLSession::ScriptedURLSession(std::string identifier, std::weak_ptr<URLSessionDownloadDelegate> delegate,
                                       TaskMaker makeTask)
    : identifier_(std::move(identifier)),
      delegateQueue_(Platform::current()->dispatch->makeSerialQueue(identifier_ + ".delegateQueue")),
      makeTask_(std::move(makeTask)),
      delegate_(std::move(delegate)) {}

const std::string& ScriptedURLSession::identifier() const { return identifier_; }

URLSessionDownloadTaskRef ScriptedURLSession::downloadTaskWithURL(const URL& url) {
  return makeTask_(url, weak_from_this());
}

URLSessionDownloadTaskRef ScriptedURLSession::downloadTaskWithResumeData(const URL& url,
                                                                       const URLSessionResumeData& resumeData) {
  auto task = makeTask_(url, weak_from_this());
  // makeTask_ returns the interface type; a task of another class is returned without the resume
  // data.
  if (auto scripted = std::dynamic_pointer_cast<ScriptedDownloadTask>(task)) scripted->setResumeData(resumeData);
  return task;
}

DispatchQueue& ScriptedURLSession::delegateQueue() const { return *delegateQueue_; }

std::shared_ptr<URLSessionDownloadDelegate> ScriptedURLSession::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

void ScriptedURLSession::setDelegate(std::weak_ptr<URLSessionDownloadDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

}  // namespace nuvrel
