// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "platform/Error.h"

namespace nuvrel {

// Why a download is in its state. Read only through `description()`; `error` keeps the
// reported error alive until the reason is replaced.
class DownloadReason {
 public:
  enum class Kind { error, none, networkFailure, serverUnavailable, insufficientSpace, cancelled };

  static DownloadReason error(ErrorRef error) { return DownloadReason(Kind::error, std::move(error)); }
  static DownloadReason none() { return DownloadReason(Kind::none, nullptr); }
  static DownloadReason networkFailure() { return DownloadReason(Kind::networkFailure, nullptr); }
  static DownloadReason serverUnavailable() { return DownloadReason(Kind::serverUnavailable, nullptr); }
  static DownloadReason insufficientSpace() { return DownloadReason(Kind::insufficientSpace, nullptr); }
  static DownloadReason cancelled() { return DownloadReason(Kind::cancelled, nullptr); }

  Kind kind() const { return kind_; }
  const ErrorRef& errorPayload() const { return error_; }
  // "ERROR: " + the error's localized description, "NONE", "NETWORK_FAILURE",
  // "SERVER_UNAVAILABLE", "INSUFFICIENT_SPACE" or "CANCELLED".
  std::string description() const;

 private:
  DownloadReason(Kind kind, ErrorRef error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  ErrorRef error_;
};

}  // namespace nuvrel
