// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/curl/CurlLibrary.h"

#include "platform/Error.h"

namespace nuvrel {

// What a failed libcurl transfer knew when it ended, for its error text.
struct CurlFailure {
  CURLcode code = CURLE_OK;
  std::string host;
  long port = 0;
  long osErrno = 0;
  std::string curlMessage;  // libcurl's error buffer; may be empty
  int64_t received = 0;
  int64_t expected = -1;
  std::chrono::seconds connectTimeout{0};
};

// The errors of the transfer service, each with a text that says what happened in plain words.
class CurlTransferErrors {
 public:
  static ErrorRef cancelled();
  static ErrorRef serviceStopped();
  static ErrorRef httpStatus(long status, const std::string& serverReason);
  static ErrorRef stalled(std::chrono::seconds timeout);
  static ErrorRef unsupportedURL(const std::string& url);
  static ErrorRef tooManyRedirects(int maximum);
  static ErrorRef redirectLoop(const std::string& url);
  static ErrorRef redirectWithoutLocation(long status, const std::string& serverReason);
  static ErrorRef forbiddenRedirect(const std::string& target);
  static ErrorRef insecureRedirect(const std::string& target);
  static ErrorRef writeFailed(int errnoValue);
  static ErrorRef incompleteBody(int64_t received, int64_t expected);
  // A 206 to a request that asked for the whole body.
  static ErrorRef unaskedPartialContent();
  static ErrorRef fromCurl(const CurlFailure& failure);
  // The standard reason phrase of an HTTP status ("Not Found"); empty for an unknown one.
  static std::string reasonPhrase(long status);
};

}  // namespace nuvrel
