// SPDX-License-Identifier: MIT
#include "platform/curl/CurlURLSession.h"

#include "platform/curl/CurlDownloadTask.h"

namespace nuvrel {

// Makes the download tasks of one session and hands out its delegate. Each factory method passes
// the new task a shared_ptr to the session, so the session must already be owned by one:
// shared_from_this throws otherwise. Only the delegate changes after construction, and the mutex
// guards it.
CurlURLSession::CurlURLSession(std::string identifier, std::weak_ptr<URLSessionDownloadDelegate> delegate,
                               DispatchQueueRef delegateQueue, std::shared_ptr<CurlTransferLoop> loop)
    : identifier_(std::move(identifier)),
      delegateQueue_(std::move(delegateQueue)),
      loop_(std::move(loop)),
      delegate_(std::move(delegate)) {}

URLSessionDownloadTaskRef CurlURLSession::downloadTaskWithURL(const URL& url) {
  return std::make_shared<CurlDownloadTask>(url, shared_from_this());
}

URLSessionDownloadTaskRef CurlURLSession::downloadTaskWithResumeData(const URL& url,
                                                                     const URLSessionResumeData& resumeData) {
  // The transfer checks the body when it starts: one it cannot use starts again from zero.
  return std::make_shared<CurlDownloadTask>(url, shared_from_this(), resumeData);
}

URLSessionDownloadTaskRef CurlURLSession::downloadTaskWithRequest(
    const URLRequest& request, const std::optional<URLSessionResumeData>& resumeData) {
  // A request without a URL yields null instead of a task, so callers check the result.
  if (!request.url) return nullptr;
  return std::make_shared<CurlDownloadTask>(*request.url, shared_from_this(), resumeData, request.headers);
}

void CurlURLSession::setDelegate(std::weak_ptr<URLSessionDownloadDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<URLSessionDownloadDelegate> CurlURLSession::delegate() const {
  // setDelegate may replace the weak_ptr on another thread, and reading it meanwhile would be a
  // data race. The strong reference returned keeps the delegate alive after the lock is gone.
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

}  // namespace nuvrel
