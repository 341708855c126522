// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvrel {

// Reading the lines of a response's head as libcurl hands them over ("Name: value\r\n").
class CurlHeaderText {
 public:
  struct ContentRange {
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = -1;  // "*": unknown
  };

  static bool startsWithNoCase(const char* data, size_t length, const char* prefix);
  static std::string trimmed(std::string_view text);
  // The value of header `name` ("etag:") when the line is that header.
  static std::optional<std::string> value(const char* data, size_t length, const char* name);
  // The reason phrase of a status line ("HTTP/1.1 404 Not Found"), printable characters only.
  static std::string reasonOfStatusLine(std::string_view line);
  // "bytes 100-999/1000"; nothing for anything else.
  static std::optional<ContentRange> parseContentRange(std::string_view text);
  // The whole length N of "bytes */N", as a 416 tells it; nothing for anything else.
  static std::optional<int64_t> parseUnsatisfiedRange(std::string_view text);
  // A strong entity tag ("abc"), which alone may guard a Range; a weak one (W/"abc") cannot.
  static bool isStrongEntityTag(const std::string& tag);
  // Whether a response's Last-Modified may guard a Range: only when it is at least one second
  // before the response's Date, both valid HTTP dates. One within the second of the Date is
  // weak, as a second change in that second would not show in it.
  static bool isStrongLastModified(const std::string& lastModified, const std::string& date);
};

}  // namespace nuvrel
