// SPDX-License-Identifier: MIT
#include "platform/curl/CurlTransferErrors.h"

#include <cstring>

namespace nuvrel {
namespace {

// Turns the ways a transfer can end badly into an error with a URL-error code that programs can
// test and a sentence that people can read. Failures the service detects itself each have their
// own factory, while results reported by libcurl go through `fromCurl`, which picks code and
// wording from the `CURLcode`. Both routes meet in `urlError`, which puts everything in the one
// URL error domain. The small helpers before the class members supply the recurring fragments of
// text: durations, byte counts, host with port, and the underlying cause. Nothing here keeps
// state, so each result depends on the arguments and the fixed tables.
ErrorRef urlError(int64_t code, std::string description) {
  return makeError(kURLErrorDomain, code, std::move(description));
}

// Only a count of exactly 1 takes the singular: 1 gives "1 second", while 0 and 30 give "0
// seconds" and "30 seconds".
std::string seconds(std::chrono::seconds value) {
  return std::to_string(value.count()) + (value.count() == 1 ? " second" : " seconds");
}

// A negative `expected` means the length is unknown, which is also the default in `CurlFailure`.
// With 500 and 1000 the text is "received 500 of 1000 bytes"; with 500 and -1 it is "received 500
// bytes". An expected length of 0 counts as known.
std::string receivedPart(int64_t received, int64_t expected) {
  if (expected >= 0) return "received " + std::to_string(received) + " of " + std::to_string(expected) + " bytes";
  return "received " + std::to_string(received) + " bytes";
}

std::string hostAndPort(const CurlFailure& failure) {
  return failure.host + " port " + std::to_string(failure.port);
}

// The system's text for the socket error when there is one, else libcurl's.
std::string cause(const CurlFailure& failure) {
  // 0 means no socket error was recorded. The text is copied into the returned string at once,
  // because `strerror` may reuse its buffer on a later call.
  if (failure.osErrno != 0) return std::strerror(static_cast<int>(failure.osErrno));
  if (!failure.curlMessage.empty()) return failure.curlMessage;
  return curl().easy_strerror(failure.code);
}

// Unlike `cause`, this ignores `osErrno`: it serves failures such as TLS or protocol errors, where
// a socket error would not explain what went wrong. The error buffer is preferred because it is
// more specific than the fixed text for the code.
std::string curlDetail(const CurlFailure& failure) {
  return failure.curlMessage.empty() ? curl().easy_strerror(failure.code) : failure.curlMessage;
}

}  // namespace

ErrorRef CurlTransferErrors::cancelled() { return urlError(kURLErrorCancelled, "cancelled"); }

// Shares its code with `cancelled`, so code that checks only the number treats both as a
// cancellation; the text alone tells them apart.
ErrorRef CurlTransferErrors::serviceStopped() {
  return urlError(kURLErrorCancelled, "The transfer service stopped before the transfer ended");
}

// The server's own reason wins, and the standard phrase fills in when it is empty, as with HTTP/2,
// which sends none. A 404 without a reason gives "HTTP 404 Not Found"; a 599 without one gives
// just "HTTP 599", with no trailing space.
ErrorRef CurlTransferErrors::httpStatus(long status, const std::string& serverReason) {
  std::string reason = serverReason.empty() ? reasonPhrase(status) : serverReason;
  std::string text = "HTTP " + std::to_string(status);
  if (!reason.empty()) text += " " + reason;
  return urlError(kURLErrorBadServerResponse, text);
}

ErrorRef CurlTransferErrors::stalled(std::chrono::seconds timeout) {
  return urlError(kURLErrorTimedOut, "No data received for " + seconds(timeout));
}

// The URL goes into the text unchanged, so a caller must remove any password first, as the
// transfer loop does with `redactedString`.
ErrorRef CurlTransferErrors::unsupportedURL(const std::string& url) {
  return urlError(kURLErrorUnsupportedURL, "Unsupported URL " + url + ": only http and https can be downloaded");
}

ErrorRef CurlTransferErrors::tooManyRedirects(int maximum) {
  return urlError(kURLErrorHTTPTooManyRedirects, "Too many redirects (more than " + std::to_string(maximum) + ")");
}

// Uses the same code as `tooManyRedirects`, since both mean that following redirects did not lead
// to a final response.
ErrorRef CurlTransferErrors::redirectLoop(const std::string& url) {
  return urlError(kURLErrorHTTPTooManyRedirects, "Redirect loop: the redirects lead back to " + url);
}

// Builds the status text by the same rule as `httpStatus`, then adds the complaint: a 302 without
// a reason gives "HTTP 302 Found without a redirect location".
ErrorRef CurlTransferErrors::redirectWithoutLocation(long status, const std::string& serverReason) {
  std::string reason = serverReason.empty() ? reasonPhrase(status) : serverReason;
  std::string text = "HTTP " + std::to_string(status);
  if (!reason.empty()) text += " " + reason;
  return urlError(kURLErrorBadServerResponse, text + " without a redirect location");
}

ErrorRef CurlTransferErrors::forbiddenRedirect(const std::string& target) {
  return urlError(kURLErrorUnsupportedURL,
                  "Refused to follow a redirect to " + target + ": only http and https are allowed");
}

ErrorRef CurlTransferErrors::insecureRedirect(const std::string& target) {
  return urlError(kURLErrorUnsupportedURL, "Refused to follow a redirect from https down to http (" + target + ")");
}

ErrorRef CurlTransferErrors::writeFailed(int errnoValue) {
  // A full disk and an exhausted user quota get the same code, since freeing space helps in both
  // cases; the `strerror` text in brackets still shows which it was.
  if (errnoValue == ENOSPC || errnoValue == EDQUOT) {
    return urlError(kURLErrorNotEnoughSpace,
                    std::string("Not enough free space for the download (") + std::strerror(errnoValue) + ")");
  }
  return urlError(kURLErrorCannotWriteToFile,
                  std::string("Could not write the downloaded data: ") + std::strerror(errnoValue));
}

// Also reached from `fromCurl` for `CURLE_PARTIAL_FILE`, so a short body reads the same whichever
// side noticed it. Pass a negative `expected` when the length was never announced.
ErrorRef CurlTransferErrors::incompleteBody(int64_t received, int64_t expected) {
  return urlError(kURLErrorNetworkConnectionLost,
                  "The connection was closed before the whole body arrived (" + receivedPart(received, expected) + ")");
}

ErrorRef CurlTransferErrors::unaskedPartialContent() {
  return urlError(kURLErrorBadServerResponse,
                  "The server sent part of the body (HTTP 206 Partial Content) to a request for all of it");
}

// Which fields of `failure` matter depends on its code: the connect cases need host and port, the
// timeout also needs `connectTimeout`, and the lost-connection cases need the byte counts. A new
// case should use only fields that its callers fill in.
ErrorRef CurlTransferErrors::fromCurl(const CurlFailure& failure) {
  switch (failure.code) {
    case CURLE_COULDNT_CONNECT:
      return urlError(kURLErrorCannotConnectToHost, "Could not connect to " + hostAndPort(failure) + ": " + cause(failure));
    case CURLE_COULDNT_RESOLVE_HOST:
      // The port is left out because name resolution fails before any port is contacted.
      return urlError(kURLErrorCannotConnectToHost, "Could not find the host " + failure.host);
    case CURLE_OPERATION_TIMEDOUT:
      // Only the connection phase has a libcurl timeout; stalls are detected by the service.
      return urlError(kURLErrorTimedOut, "Could not connect to " + hostAndPort(failure) + " within " +
                                             seconds(failure.connectTimeout));
    case CURLE_PARTIAL_FILE:
      return incompleteBody(failure.received, failure.expected);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return urlError(kURLErrorNetworkConnectionLost, "The connection was lost: " + cause(failure) + " (" +
                                                          receivedPart(failure.received, failure.expected) + ")");
    case CURLE_GOT_NOTHING:
      return urlError(kURLErrorNetworkConnectionLost,
                      "The server closed the connection without sending a response");
    // Kept apart from the other TLS failures so that callers can tell an untrusted server
    // certificate from a handshake or local setup problem by the code alone.
    case CURLE_PEER_FAILED_VERIFICATION:
      return urlError(kURLErrorServerCertificateUntrusted,
                      "The certificate of " + failure.host + " is not trusted: " + curlDetail(failure));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return urlError(kURLErrorSecureConnectionFailed,
                      "A secure connection to " + failure.host + " could not be made: " + curlDetail(failure));
    case CURLE_URL_MALFORMAT:
      return urlError(kURLErrorBadURL, "Bad URL: " + curlDetail(failure));
    case CURLE_UNSUPPORTED_PROTOCOL:  // schemes are checked before; this is an HTTP/0.9 answer
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return urlError(kURLErrorBadServerResponse, "The server sent an invalid response: " + curlDetail(failure));
    case CURLE_WRITE_ERROR:
      return urlError(kURLErrorCannotWriteToFile, "Could not write the downloaded data: " + curlDetail(failure));
    // Also takes the failures that the transfer loop makes with nothing but a code,
    // `CURLE_OUT_OF_MEMORY` and `CURLE_FAILED_INIT`. Their message is empty, so `curlDetail` falls
    // back to libcurl's fixed text, and no empty host or port shows up.
    default:
      return urlError(kURLErrorNetworkConnectionLost, "The transfer failed: " + curlDetail(failure));
  }
}

std::string CurlTransferErrors::reasonPhrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    // Callers rely on the empty string to leave the phrase out and print the number alone.
    default: return "";
  }
}

}  // namespace nuvrel
