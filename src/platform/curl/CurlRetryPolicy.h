// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/curl/CurlLibrary.h"

#include "platform/curl/CurlURLSessionSettings.h"

namespace nuvrel {

// Which failures of a transfer are worth another attempt, and how long to wait before it.
class CurlRetryPolicy {
 public:
  explicit CurlRetryPolicy(const CurlURLSessionSettings& settings) : settings_(settings) {}

  // A failure of the network or of the server's moment, not of the request: a lost, refused or
  // timed-out connection, a body cut short. TLS and protocol faults are not.
  static bool isTransient(CURLcode code);
  // 408, 429, 500, 502, 503, 504.
  static bool isTransientStatus(long status);
  // A Retry-After value (delay-seconds or an HTTP date); nothing when it is neither.
  static std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value);

  // Whether a transfer that has failed `failures` times may try again.
  bool allowsAnotherAttempt(int failures) const { return failures <= settings_.retries; }
  // The wait before the attempt that follows the `failures`-th failure; a Retry-After of the
  // server, up to the limit, when longer.
  std::chrono::milliseconds delay(int failures, std::optional<std::chrono::milliseconds> retryAfter) const;

 private:
  const CurlURLSessionSettings& settings_;
};

}  // namespace nuvrel
