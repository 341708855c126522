// SPDX-License-Identifier: MIT
#include "platform/curl/CurlDownloadTask.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "platform/curl/CurlBodyFile.h"
#include "platform/curl/CurlTransferErrors.h"
#include "platform/curl/CurlTransferLoop.h"
#include "platform/curl/CurlURLSession.h"

namespace nuvrel {
namespace {

uint64_t nextTaskIdentifier() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Puts the body's data on the disk. Errors are left to whoever saves the file: its own fsync
// reports them.
void syncData(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::close(fd);
}

void removeFile(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

}  // namespace

CurlDownloadTask::CurlDownloadTask(URL url, std::shared_ptr<CurlURLSession> session,
                                   std::optional<URLSessionResumeData> resumeFrom, HTTPHeaderFields headers)
    : identifier_(nextTaskIdentifier()),
      url_(std::move(url)),
      headers_(std::move(headers)),
      session_(std::move(session)),
      resumeFrom_(std::move(resumeFrom)) {}

void CurlDownloadTask::resume() {
  {
    MutexLock lock(mutex_);
    if (state_ != URLSessionTaskState::suspended) return;
    state_ = URLSessionTaskState::running;
    // Handed over under the lock so that a cancel from another thread reaches the loop after it.
    if (session_->loop().start(shared_from_this())) return;
    ended_ = true;
  }
  postEnd(std::nullopt, CurlTransferErrors::serviceStopped());
}

void CurlDownloadTask::cancel() {
  std::optional<std::string> discarded;
  bool post = false;
  {
    MutexLock lock(mutex_);
    if (keepBody_) {
      // A cancel after a pause: the body kept for the continuation goes too.
      keepBody_ = false;
      if (!ended_) {
        session_->loop().cancel(identifier_);  // the stop under way ends without the body
        return;
      }
      if (resumeData_) discarded = resumeData_->bodyPath;
      resumeData_.reset();
    } else if (ended_ || state_ == URLSessionTaskState::canceling || state_ == URLSessionTaskState::completed) {
      return;
    } else {
      bool neverStarted = state_ == URLSessionTaskState::suspended;
      state_ = URLSessionTaskState::canceling;
      if (!neverStarted) {
        session_->loop().cancel(identifier_);
        return;
      }
      ended_ = true;
      post = true;
      // Never started: the partial body it was to continue is nobody's now.
      if (resumeFrom_) discarded = resumeFrom_->bodyPath;
    }
  }
  if (discarded) discardBody(*discarded);
  if (post) postEnd(std::nullopt, CurlTransferErrors::cancelled());
}

void CurlDownloadTask::cancelByProducingResumeData() {
  {
    MutexLock lock(mutex_);
    if (ended_ || state_ == URLSessionTaskState::canceling || state_ == URLSessionTaskState::completed) return;
    bool neverStarted = state_ == URLSessionTaskState::suspended;
    state_ = URLSessionTaskState::canceling;
    keepBody_ = true;
    if (!neverStarted) {
      session_->loop().cancel(identifier_, /*keepBody=*/true);
      return;
    }
    ended_ = true;
    resumeData_ = resumeFrom_;  // the body it was to continue is still where it was
  }
  postEnd(std::nullopt, CurlTransferErrors::cancelled());
}

void CurlDownloadTask::discardBody(const std::string& path) const {
  if (path.empty()) return;
  CurlBodyFile body(session_->loop().settings().temporaryDirectory, 0);
  if (body.adopt(path)) body.remove();
}

URLSessionTaskState CurlDownloadTask::state() const {
  MutexLock lock(mutex_);
  return state_;
}

std::optional<URLRequest> CurlDownloadTask::originalRequest() const { return URLRequest{url_, headers_}; }

std::optional<URLSessionResumeData> CurlDownloadTask::resumeData() const {
  MutexLock lock(mutex_);
  return resumeData_;
}

void CurlDownloadTask::setResumeData(std::optional<URLSessionResumeData> data) {
  MutexLock lock(mutex_);
  resumeData_ = std::move(data);
}

double CurlDownloadTask::fractionCompleted() const {
  MutexLock lock(mutex_);
  if (succeeded_) return 1.0;
  if (deliveredExpected_ <= 0) return 0.0;
  return std::min(1.0, static_cast<double>(deliveredWritten_) / static_cast<double>(deliveredExpected_));
}

void CurlDownloadTask::reportProgress(int64_t totalBytesWritten, int64_t totalBytesExpected, bool restarted) {
  {
    MutexLock lock(mutex_);
    pendingWritten_ = totalBytesWritten;
    pendingExpected_ = totalBytesExpected;
    pendingRestart_ = pendingRestart_ || restarted;
    if (progressQueued_) return;
    progressQueued_ = true;
  }
  session_->delegateQueue().async([self = shared_from_this()] { self->deliverProgress(); });
}

void CurlDownloadTask::reportEnd(std::optional<std::filesystem::path> file, ErrorRef error) {
  {
    MutexLock lock(mutex_);
    if (ended_) {
      if (file) {
        removeFile(*file);
        resumeData_.reset();
      }
      return;
    }
    ended_ = true;
    // A cancel that raced with the last bytes still wins: the caller asked for it. A pause does
    // not: the whole body is better than a part of it.
    if (state_ == URLSessionTaskState::canceling && !keepBody_ && !(error && error->code == kURLErrorCancelled)) {
      error = CurlTransferErrors::cancelled();
    }
    if (error && file) resumeData_.reset();
    // Paused, then cancelled before the stop was done: the kept body goes.
    if (error && !file && state_ == URLSessionTaskState::canceling && !keepBody_ && resumeData_) {
      removeFile(resumeData_->bodyPath);
      resumeData_.reset();
    }
  }
  if (error && file) {
    removeFile(*file);
    file.reset();
  }
  postEnd(std::move(file), std::move(error));
}

void CurlDownloadTask::postEnd(std::optional<std::filesystem::path> file, ErrorRef error) {
  session_->delegateQueue().async([self = shared_from_this(), file = std::move(file), error = std::move(error)] {
    self->deliverEnd(file, error);
  });
}

void CurlDownloadTask::deliverProgress() {
  int64_t written = 0;
  int64_t total = 0;
  int64_t expected = 0;
  {
    MutexLock lock(mutex_);
    progressQueued_ = false;
    total = pendingWritten_;
    expected = pendingExpected_;
    // A body that started again counts from zero.
    if (pendingRestart_) deliveredWritten_ = 0;
    pendingRestart_ = false;
    written = total - deliveredWritten_;
    deliveredWritten_ = total;
    deliveredExpected_ = expected;
  }
  if (written <= 0) return;
  if (auto delegate = session_->delegate()) delegate->didWriteData(*session_, *this, written, total, expected);
}

void CurlDownloadTask::deliverEnd(const std::optional<std::filesystem::path>& file, const ErrorRef& error) {
  auto delegate = session_->delegate();
  if (file && !error) {
    // Made durable here, before it is handed on: the save's fsync of the same file then has
    // next to nothing left to write, and the queue it runs on (a host's main queue, which
    // answers the scripts' calls) is not held for the flush of a large body.
    syncData(*file);
    if (const auto& finished = session_->loop().settings().bodyFinished) finished(*file);
    {
      MutexLock lock(mutex_);
      succeeded_ = true;
    }
    if (delegate) delegate->didFinishDownloadingTo(*session_, *this, URL::fileURL(file->string()));
    removeFile(*file);
  }
  {
    MutexLock lock(mutex_);
    if (file) resumeData_.reset();
    state_ = URLSessionTaskState::completed;
  }
  if (delegate) delegate->didCompleteWithError(*session_, *this, error);
}

}  // namespace nuvrel
