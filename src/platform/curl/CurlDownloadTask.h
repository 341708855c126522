// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/ThreadAnnotations.h"
#include "platform/URLSession.h"

namespace nuvrel {

class CurlURLSession;

// A download task of a `CurlURLSession`. Its public operations are safe from any thread; the
// transfer thread reports through `reportProgress` and `reportEnd`, which post the delegate
// callbacks to the session's delegate queue.
class CurlDownloadTask final : public URLSessionDownloadTask, public std::enable_shared_from_this<CurlDownloadTask> {
 public:
  // `resumeFrom`: a partial body an earlier transfer left, for the transfer to continue.
  // `headers`: sent to the origin of `url` (see URLRequest).
  CurlDownloadTask(URL url, std::shared_ptr<CurlURLSession> session,
                   std::optional<URLSessionResumeData> resumeFrom = std::nullopt, HTTPHeaderFields headers = {});

  uint64_t taskIdentifier() const override { return identifier_; }
  void resume() override EXCLUDES(mutex_);
  void cancel() override EXCLUDES(mutex_);
  void cancelByProducingResumeData() override EXCLUDES(mutex_);
  URLSessionTaskState state() const override EXCLUDES(mutex_);
  std::optional<URLRequest> originalRequest() const override;
  double fractionCompleted() const override EXCLUDES(mutex_);
  std::optional<URLSessionResumeData> resumeData() const override EXCLUDES(mutex_);

  const URL& url() const { return url_; }
  const HTTPHeaderFields& headers() const { return headers_; }
  const std::optional<URLSessionResumeData>& resumeFrom() const { return resumeFrom_; }

  // Progress so far. Reports that arrive while one is still waiting on the delegate queue merge
  // into it, so a slow delegate never lets them pile up. `restarted`: the body started again
  // from zero since the last report, so the total may be smaller than the one told before.
  void reportProgress(int64_t totalBytesWritten, int64_t totalBytesExpected, bool restarted = false)
      EXCLUDES(mutex_);
  // Where the body stands now; nothing once it is gone.
  void setResumeData(std::optional<URLSessionResumeData> data) EXCLUDES(mutex_);
  // The end, once: `file` (the complete body, success) or `error`. The file is removed after the
  // finished-file callback has returned.
  void reportEnd(std::optional<std::filesystem::path> file, ErrorRef error) EXCLUDES(mutex_);

 private:
  void postEnd(std::optional<std::filesystem::path> file, ErrorRef error);
  // Removes the partial body at `path` when it is one of the service's own.
  void discardBody(const std::string& path) const;
  void deliverProgress() EXCLUDES(mutex_);
  void deliverEnd(const std::optional<std::filesystem::path>& file, const ErrorRef& error) EXCLUDES(mutex_);

  const uint64_t identifier_;
  const URL url_;
  const HTTPHeaderFields headers_;
  const std::shared_ptr<CurlURLSession> session_;
  const std::optional<URLSessionResumeData> resumeFrom_;

  mutable Mutex mutex_;
  URLSessionTaskState state_ GUARDED_BY(mutex_) = URLSessionTaskState::suspended;
  bool ended_ GUARDED_BY(mutex_) = false;  // the end has been posted
  // Stopped by cancelByProducingResumeData: the body stays, unless a cancel comes after.
  bool keepBody_ GUARDED_BY(mutex_) = false;
  // Latest report from the transfer thread, and whether a delivery of it is queued.
  int64_t pendingWritten_ GUARDED_BY(mutex_) = 0;
  int64_t pendingExpected_ GUARDED_BY(mutex_) = kTransferSizeUnknown;
  bool pendingRestart_ GUARDED_BY(mutex_) = false;
  bool progressQueued_ GUARDED_BY(mutex_) = false;
  // What the delegate has been told.
  int64_t deliveredWritten_ GUARDED_BY(mutex_) = 0;
  int64_t deliveredExpected_ GUARDED_BY(mutex_) = kTransferSizeUnknown;
  bool succeeded_ GUARDED_BY(mutex_) = false;
  std::optional<URLSessionResumeData> resumeData_ GUARDED_BY(mutex_);
};

}  // namespace nuvrel
