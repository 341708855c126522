// SPDX-License-Identifier: MIT
#include "platform/curl/CurlRetryPolicy.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>
#include <string>

namespace nuvrel {

// Sorts curl codes and HTTP statuses into those worth another attempt, reads a server's
// Retry-After, and works out the wait before the next try. The wait doubles from a base up to a
// ceiling and is then drawn at random from its upper half. A parsed Retry-After goes into delay(),
// where it can only lengthen that wait.
bool CurlRetryPolicy::isTransient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

bool CurlRetryPolicy::isTransientStatus(long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::optional<std::chrono::milliseconds> CurlRetryPolicy::parseRetryAfter(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Nine digits fit even a 32-bit long, so stol cannot throw out_of_range below.
    if (value.size() > 9) return std::chrono::milliseconds(std::chrono::hours(24 * 365));  // far off
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  std::string text(value);
  time_t when = curl().getdate(text.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  time_t now = std::time(nullptr);
  // A date already past gives a wait of zero, not a negative one.
  return std::chrono::seconds(when > now ? when - now : 0);
}

std::chrono::milliseconds CurlRetryPolicy::delay(int failures, std::optional<std::chrono::milliseconds> retryAfter) const {
  using std::chrono::milliseconds;
  int64_t base = std::max<int64_t>(settings_.retryBaseDelay.count(), 0);
  int64_t ceiling = std::max<int64_t>(settings_.retryMaxDelay.count(), base);
  int64_t full = base;
  // The first failure leaves the base as it is: with base 500 and a high ceiling, failure 3 gives
  // 2000.
  for (int i = 1; i < failures && full < ceiling; ++i) full *= 2;
  full = std::min(full, ceiling);
  thread_local std::minstd_rand random{std::random_device{}()};
  int64_t half = full / 2;
  // Both ends are included: a full wait of 1000 gives 500 to 1000.
  int64_t wait = half + (full > half ? static_cast<int64_t>(random() % static_cast<uint64_t>(full - half + 1)) : 0);
  if (retryAfter) {
    int64_t asked = std::min<int64_t>(retryAfter->count(), settings_.retryAfterLimit.count());
    wait = std::max(wait, asked);
  }
  return milliseconds(wait);
}

}  // namespace nuvrel
