// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/curl/CurlLibrary.h"

#include "platform/Error.h"
#include "platform/URL.h"
#include "platform/URLSession.h"
#include "platform/curl/CurlBodyFile.h"
#include "platform/curl/CurlRetryPolicy.h"
#include "platform/curl/CurlURLSessionSettings.h"

namespace nuvrel {

class CurlDownloadTask;

// One transfer on the transfer thread: its easy handle, the response being read, the body file.
// Redirects are followed here, hop by hop, so that each target can be checked before it is
// fetched. A transient failure makes another attempt (from the first URL again), which continues
// the body with `Range` and `If-Range` when the body's first response gave a strong validator,
// asked of the URL that response came from only (a redirect elsewhere gets no Range); a response
// that does not prove the same entity starts the body again from zero, in a new file, so that
// no record of the old file ever pairs its bytes with the new entity's validators.
// Used by the transfer thread only.
class CurlTransfer {
 public:
  using Clock = std::chrono::steady_clock;
  // `retry`: the handle is set for another attempt, due at `retryAt()`.
  enum class Outcome { redirect, retry, success, failure };

  CurlTransfer(std::shared_ptr<CurlDownloadTask> task, const CurlURLSessionSettings& settings);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Null when libcurl could not make a handle.
  CURL* easy() const { return easy_; }
  uint64_t identifier() const { return identifier_; }
  Clock::time_point lastActivity() const { return lastActivity_; }
  Clock::time_point retryAt() const { return retryAt_; }
  // Whether the handle is on the multi handle.
  bool isActive() const { return active_; }
  void setActive(bool active) {
    active_ = active;
    connected_ = false;
  }
  // Whether the current hop has its connection. Until then the connect timeout applies, after
  // it the stall clock, which starts at the connection.
  bool isConnected() const { return connected_; }

  // What libcurl's end of one response means; on `redirect` and `retry` the handle is set for
  // the next request.
  Outcome finish(CURLcode result);
  // A failure seen by the loop (a stall), taken as libcurl's are.
  Outcome fail(ErrorRef error, bool transient);
  // Reports the end to the task, once: with the body file on success, else with `error()` or
  // `failure`. The body file is removed on a failure, unless `keepBody`.
  void end();
  void end(ErrorRef failure, bool keepBody = false);
  const ErrorRef& error() const { return error_; }

 private:
  static int onConnected(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  size_t header(const char* data, size_t length);
  size_t body(const char* data, size_t length);
  bool headersComplete();
  // The 206 answers the Range asked, for the entity of the body.
  bool rangeFits(int64_t contentLength) const;
  // A 416 to the Range of this attempt says the file holds the whole entity already.
  bool holdsWholeBody() const;
  // Readies the body for the response: its first `keep` bytes kept, or (0) a body from zero in a
  // new file.
  bool beginBody(int64_t keep);
  Outcome failed();
  // Sets the handle for a new attempt from the first URL, continuing the body when it can.
  void prepareAttempt();
  void resetResponse();
  // Sets the header fields of the request about to go to `currentUrl_`: the Range of the rest of
  // the body, guarded by its validator, when the body's entity came from that URL (else none),
  // and the task's own fields when that URL has the origin of the first.
  void setRequestHeaders();
  Outcome checkRedirect();
  void followRedirect();
  void reportProgress(bool final);
  void reportResumeData();
  ErrorRef curlError(CURLcode result) const;

  const std::shared_ptr<CurlDownloadTask> task_;
  const uint64_t identifier_;
  const CurlURLSessionSettings& settings_;
  const CurlRetryPolicy policy_;
  CURL* easy_ = nullptr;
  curl_slist* requestHeaders_ = nullptr;
  char curlMessage_[CURL_ERROR_SIZE] = {};

  const URL originalUrl_;
  URL currentUrl_;
  std::vector<URL> visited_;
  int redirects_ = 0;
  std::optional<URL> redirectTarget_;

  // The response being read.
  std::string reason_;
  std::string location_;
  std::string entityTagHeader_;
  std::string lastModifiedHeader_;
  std::string dateHeader_;
  std::string contentRange_;
  std::string retryAfter_;
  bool headersDone_ = false;
  bool redirecting_ = false;
  bool receiving_ = false;  // its body is the transfer's

  // The body, and the validators of the response that began it and the URL that response came
  // from.
  CurlBodyFile body_;
  std::string entityTag_;
  std::string lastModified_;
  std::optional<URL> entityUrl_;
  int64_t expected_ = -1;
  int64_t resumeFrom_ = 0;  // the Range asked of the current URL; 0: none
  int64_t reported_ = 0;
  bool wentBack_ = false;  // the body restarted since the last progress report

  int failures_ = 0;
  bool transient_ = false;     // `error_` may pass with another attempt
  bool restartNow_ = false;    // the response cannot continue the body: ask for all of it, now
  bool heldWhole_ = false;     // a 416 showed that the file holds the whole body already
  Clock::time_point retryAt_{};

  ErrorRef error_;
  bool ended_ = false;
  bool active_ = false;
  bool connected_ = false;
  Clock::time_point lastActivity_{};
  Clock::time_point lastProgress_{};
};

}  // namespace nuvrel
