#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/URLSession.h"

namespace nuvrel {

class CurlURLSession;

// A download task of a `CurlURLSession`. Its public operations are safe from any thread; the
// transfer thread reports through `reportProgress` and `reportEnd`, which post the delegate
// callbacks to the session's delegate queue.
class CurlDownloadTask final : public URLSessionDownloadTask, public std::enable_shared_from_this<CurlDownloadTask> {
 public:
  CurlDownloadTask(URL url, std::shared_ptr<CurlURLSession> session);

  uint64_t taskIdentifier() const override { return identifier_; }
  void resume() override;
  void cancel() override;
  URLSessionTaskState state() const override;
  std::optional<URLRequest> originalRequest() const override;
  double fractionCompleted() const override;
  std::optional<URLSessionResumeData> resumeData() const override;

  const URL& url() const { return url_; }

  // Progress so far. Reports that arrive while one is still waiting on the delegate queue merge
  // into it, so a slow delegate never lets them pile up.
  void reportProgress(int64_t totalBytesWritten, int64_t totalBytesExpected);
  // The end, once: `file` (the complete body, success) or `error`. The file is removed after the
  // finished-file callback has returned.
  void reportEnd(std::optional<std::filesystem::path> file, ErrorRef error);

 private:
  void postEnd(std::optional<std::filesystem::path> file, ErrorRef error);
  void deliverProgress();
  void deliverEnd(const std::optional<std::filesystem::path>& file, const ErrorRef& error);

  const uint64_t identifier_;
  const URL url_;
  const std::shared_ptr<CurlURLSession> session_;

  mutable std::mutex mutex_;
  URLSessionTaskState state_ = URLSessionTaskState::suspended;
  bool ended_ = false;  // the end has been posted
  // Latest report from the transfer thread, and whether a delivery of it is queued.
  int64_t pendingWritten_ = 0;
  int64_t pendingExpected_ = kTransferSizeUnknown;
  bool progressQueued_ = false;
  // What the delegate has been told.
  int64_t deliveredWritten_ = 0;
  int64_t deliveredExpected_ = kTransferSizeUnknown;
  bool succeeded_ = false;
};

}  // namespace nuvrel
