// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/URLSession.h"

namespace nuvrel {

class CurlTransferLoop;

// A background session of the transfer service: its identifier, its delegate (held weakly) and
// its serial delegate queue. Its tasks run on the service's transfer thread.
class CurlURLSession final : public URLSession, public std::enable_shared_from_this<CurlURLSession> {
 public:
  CurlURLSession(std::string identifier, std::weak_ptr<URLSessionDownloadDelegate> delegate,
                 DispatchQueueRef delegateQueue, std::shared_ptr<CurlTransferLoop> loop);

  const std::string& identifier() const override { return identifier_; }
  URLSessionDownloadTaskRef downloadTaskWithURL(const URL& url) override;
  URLSessionDownloadTaskRef downloadTaskWithResumeData(const URL& url, const URLSessionResumeData& resumeData) override;
  URLSessionDownloadTaskRef downloadTaskWithRequest(const URLRequest& request,
                                                    const std::optional<URLSessionResumeData>& resumeData) override;

  void setDelegate(std::weak_ptr<URLSessionDownloadDelegate> delegate);
  // The delegate, or null once it is gone.
  std::shared_ptr<URLSessionDownloadDelegate> delegate() const;
  DispatchQueue& delegateQueue() const override { return *delegateQueue_; }
  CurlTransferLoop& loop() const { return *loop_; }

 private:
  const std::string identifier_;
  const DispatchQueueRef delegateQueue_;
  const std::shared_ptr<CurlTransferLoop> loop_;
  mutable std::mutex mutex_;
  std::weak_ptr<URLSessionDownloadDelegate> delegate_;
};

}  // namespace nuvrel
