// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace nuvrel {

// An error as the platform reports it: a domain, a code and a text meant for people.
// Errors travel by shared ownership (`ErrorRef`) so that a task's reason can keep one alive.
struct Error {
  std::string domain;
  int64_t code = 0;
  std::string localizedDescription;
};

using ErrorRef = std::shared_ptr<const Error>;

inline ErrorRef makeError(std::string domain, int64_t code, std::string description) {
  return std::make_shared<const Error>(Error{std::move(domain), code, std::move(description)});
}

// Error domains used by the platform implementations.
inline constexpr const char* kURLErrorDomain = "NuvrelURLErrorDomain";
inline constexpr const char* kFileErrorDomain = "NuvrelFileErrorDomain";
inline constexpr const char* kPhotosErrorDomain = "NuvrelPhotosErrorDomain";

// URL error codes (the transfer service's errors carry one of these).
inline constexpr int64_t kURLErrorCancelled = -999;
inline constexpr int64_t kURLErrorBadURL = -1000;
inline constexpr int64_t kURLErrorTimedOut = -1001;
inline constexpr int64_t kURLErrorUnsupportedURL = -1002;
inline constexpr int64_t kURLErrorCannotConnectToHost = -1004;
inline constexpr int64_t kURLErrorNetworkConnectionLost = -1005;
inline constexpr int64_t kURLErrorHTTPTooManyRedirects = -1007;
inline constexpr int64_t kURLErrorBadServerResponse = -1011;
inline constexpr int64_t kURLErrorCannotWriteToFile = -3003;
inline constexpr int64_t kURLErrorSecureConnectionFailed = -1200;
inline constexpr int64_t kURLErrorServerCertificateUntrusted = -1202;
inline constexpr int64_t kURLErrorNotEnoughSpace = -3001;

// Base of the exceptions that the album saver throws: each can describe itself to people.
class LocalizedError : public std::exception {
 public:
  virtual std::string localizedDescription() const = 0;
  const char* what() const noexcept override { return "LocalizedError"; }
};

// An `Error` of the platform, thrown as it was reported.
class PlatformError : public LocalizedError {
 public:
  explicit PlatformError(ErrorRef error) : error_(std::move(error)) {}
  std::string localizedDescription() const override { return error_->localizedDescription; }
  const ErrorRef& error() const { return error_; }

 private:
  ErrorRef error_;
};

}  // namespace nuvrel
