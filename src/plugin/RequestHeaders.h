// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Bridge.h"
#include "platform/URLSession.h"

namespace nuvrel {

// The header fields a script gives a download (the "headers" option: an object of strings),
// checked before anything is started. A name is an HTTP token of at most kMaxNameBytes and not
// one the transfer service sets or relies on itself (see isOwnedByService); a value holds no CR,
// LF or NUL and is at most kMaxValueBytes; there are at most kMaxFields fields, no two of one
// name (names compare without case), and at most kMaxTotalBytes of names and values together.
// A refusal names the field, never its value: values are tokens and cookies.
class RequestHeaders {
 public:
  static constexpr size_t kMaxFields = 32;
  static constexpr size_t kMaxNameBytes = 256;
  static constexpr size_t kMaxValueBytes = 8192;
  static constexpr size_t kMaxTotalBytes = 16384;

  // The fields of `value`, or the reason they are refused (`fields` empty then).
  struct Parsed {
    HTTPHeaderFields fields;
    std::optional<std::string> problem;
  };
  static Parsed fromJSON(const JSON& value);

  // Fields the service owns: framing and connection (Host, Content-Length, Transfer-Encoding,
  // Connection, Keep-Alive, TE, Trailer, Upgrade, Expect), the ranges and validators that resume
  // a body (Range, If-Range, If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since), the
  // encoding of the body it writes (Accept-Encoding, Content-Encoding), and the proxy's
  // (Proxy-Authorization, Proxy-Connection, any Proxy-*). Case-insensitive.
  static bool isOwnedByService(std::string_view name);
  static bool isToken(std::string_view name);
};

}  // namespace nuvrel
