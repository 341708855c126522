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
#include "platform/curl/CurlURLSessionSettings.h"

namespace nuvrel {

class CurlDownloadTask;

// One transfer on the transfer thread: its easy handle, the response being read, the body file.
// Redirects are followed here, hop by hop, so that each target can be checked before it is
// fetched. Used by the transfer thread only.
class CurlTransfer {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { redirect, success, failure };

  CurlTransfer(std::shared_ptr<CurlDownloadTask> task, const CurlURLSessionSettings& settings);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Null when libcurl could not make a handle.
  CURL* easy() const { return easy_; }
  uint64_t identifier() const { return identifier_; }
  Clock::time_point lastActivity() const { return lastActivity_; }
  // Whether the handle is on the multi handle.
  bool isActive() const { return active_; }
  void setActive(bool active) {
    active_ = active;
    connected_ = false;
  }
  // Whether the current hop has its connection. Until then the connect timeout applies, after
  // it the stall clock, which starts at the connection.
  bool isConnected() const { return connected_; }

  // What libcurl's end of one response means; on `redirect` the handle is set for the next hop.
  Outcome finish(CURLcode result);
  // Reports the end to the task, once: with the body file on success, else with `error()` or
  // `failure`. The body file is removed on every failure.
  void end();
  void end(ErrorRef failure);
  const ErrorRef& error() const { return error_; }

 private:
  static int onConnected(void* self, char* primaryIp, char* localIp, int primaryPort, int localPort);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  size_t header(const char* data, size_t length);
  size_t body(const char* data, size_t length);
  bool headersComplete();
  bool openBodyFile();
  bool append(const char* data, size_t length);
  bool flush();
  bool writeAll(const char* data, size_t length);
  // Hands the body written since the last call to the disk once a window of it is there (or,
  // with `all`, whatever there is), after waiting for the window handed over before.
  void startWriteback(bool all);
  void closeBodyFile(bool remove);
  Outcome checkRedirect();
  void followRedirect();
  void reportProgress(bool final);
  ErrorRef curlError(CURLcode result) const;

  const std::shared_ptr<CurlDownloadTask> task_;
  const uint64_t identifier_;
  const CurlURLSessionSettings& settings_;
  CURL* easy_ = nullptr;
  char curlMessage_[CURL_ERROR_SIZE] = {};

  URL currentUrl_;
  std::vector<URL> visited_;
  int redirects_ = 0;
  std::optional<URL> redirectTarget_;

  // The response being read.
  std::string reason_;
  std::string location_;
  bool headersDone_ = false;
  bool redirecting_ = false;

  // The body.
  int fd_ = -1;
  std::filesystem::path file_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t buffered_ = 0;
  int64_t written_ = 0;
  int64_t fileSize_ = 0;        // bytes written to the body file
  int64_t writebackStart_ = 0;  // the window last handed to the disk: [start, end)
  int64_t writebackEnd_ = 0;
  int64_t expected_ = -1;
  int64_t reported_ = 0;

  ErrorRef error_;
  bool ended_ = false;
  bool active_ = false;
  bool connected_ = false;
  Clock::time_point lastActivity_{};
  Clock::time_point lastProgress_{};
};

}  // namespace nuvrel
