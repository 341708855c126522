// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/URLSession.h"
#include "platform/curl/CurlURLSessionSettings.h"

namespace nuvrel {

class CurlTemporaryFolder;
class CurlTransferLoop;
class CurlURLSession;

// The background transfer service on libcurl: one thread drives every transfer of every session.
//
// Choices: only http and https, for the first request and every redirect (at most 10, never from
// https down to http); TLS peer and host verification always on; no proxy, whatever the
// environment says (downloads go straight to the host). Transient failures are tried again as the
// settings say (CurlURLSessionSettings::retries), continuing the body where the server proves the
// same entity. Destroying the service ends the transfers still running, each reported with a
// `kURLErrorCancelled` error; their bodies are removed, or kept for a later
// `downloadTaskWithResumeData` with `keepBodiesWhenStopped`. Bodies that a killed process left in
// the temporary directory are removed when no other service holds it, unless `keepBody` keeps
// them (CurlTemporaryFolder). libcurl and the transfer thread are brought up with the first
// session, so that a process that never transfers (a host that only answers calls) has neither.
class CurlURLSessionService final : public URLSessionService {
 public:
  explicit CurlURLSessionService(CurlURLSessionSettings settings = {});
  ~CurlURLSessionService() override;
  CurlURLSessionService(const CurlURLSessionService&) = delete;
  CurlURLSessionService& operator=(const CurlURLSessionService&) = delete;

  URLSessionRef backgroundSession(const std::string& identifier,
                                  std::weak_ptr<URLSessionDownloadDelegate> delegate) override;

  const std::filesystem::path& temporaryDirectory() const { return temporaryDirectory_; }

  // Ends every transfer now, as destroying the service does, and refuses new ones (a resumed
  // task ends at once with an error); then waits for the sessions' delegate queues to run what
  // they were given. For an owner that goes while others may still hold the service: its
  // transfers, and their bodies, go with the owner. Not from a delegate queue's item.
  void stop();

 private:
  // The loop, made when first asked for (stopped at once when the service is stopped already).
  std::shared_ptr<CurlTransferLoop> loop();

  std::unique_ptr<CurlTemporaryFolder> temporaryFolder_;
  std::filesystem::path temporaryDirectory_;
  std::shared_ptr<Dispatch> dispatch_;
  std::mutex mutex_;
  CurlURLSessionSettings settings_;  // for the loop, until it is made
  std::shared_ptr<CurlTransferLoop> loop_;
  bool stopped_ = false;
  std::map<std::string, std::weak_ptr<CurlURLSession>> sessions_;
};

}  // namespace nuvrel
