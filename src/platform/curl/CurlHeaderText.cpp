// SPDX-License-Identifier: MIT
#include "platform/curl/CurlHeaderText.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "platform/curl/CurlLibrary.h"

namespace nuvrel {
namespace {

// Returns -1 for anything but plain digits, signs and spaces included. Eighteen digits at most
// keep the value below 10^18, so the int64_t cannot overflow.
int64_t parseCount(std::string_view text) {
  if (text.empty() || text.size() > 18) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// Only `data` is lowered, so `prefix` must be lower case already or its capitals never match.
bool CurlHeaderText::startsWithNoCase(const char* data, size_t length, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(data[i])) != prefix[i]) return false;
  }
  return true;
}

std::string CurlHeaderText::trimmed(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  // The line end is stripped here too, since a header line may still carry its CR LF.
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                         text[end - 1] == '\n')) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

// `name` must include the colon, or it would also match longer names that begin with it. A header
// with no value gives an empty string, not nullopt.
std::optional<std::string> CurlHeaderText::value(const char* data, size_t length, const char* name) {
  if (!startsWithNoCase(data, length, name)) return std::nullopt;
  size_t n = std::strlen(name);
  return trimmed(std::string_view(data + n, length - n));
}

// "HTTP/1.1 404 Not Found" gives "Not Found"; "HTTP/2 200" has no second space and gives "".
std::string CurlHeaderText::reasonOfStatusLine(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return "";
  size_t reasonStart = line.find(' ', space + 1);
  if (reasonStart == std::string_view::npos) return "";
  std::string reason = trimmed(line.substr(reasonStart + 1));
  if (reason.size() > 100) reason.resize(100);
  // One byte outside printable ASCII drops the whole reason, as far as it was kept.
  for (char c : reason) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return "";
  }
  return reason;
}

std::optional<CurlHeaderText::ContentRange> CurlHeaderText::parseContentRange(std::string_view text) {
  if (text.size() < 6 || !startsWithNoCase(text.data(), text.size(), "bytes ")) return std::nullopt;
  text.remove_prefix(6);
  size_t dash = text.find('-');
  size_t slash = text.find('/');
  // The order matters: with the slash first, the unsigned length `slash - dash - 1` below would
  // wrap.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange range;
  range.first = parseCount(text.substr(0, dash));
  range.last = parseCount(text.substr(dash + 1, slash - dash - 1));
  std::string_view total = text.substr(slash + 1);
  range.total = total == "*" ? -1 : parseCount(total);
  // `last` is inclusive, so "0-999/1000" passes and "0-1000/1000" does not. A count that failed to
  // parse is -1 and is refused here too; a total of -1 gets through only for "*".
  if (range.first < 0 || range.last < range.first || (total != "*" && range.total <= range.last)) return std::nullopt;
  return range;
}

std::optional<int64_t> CurlHeaderText::parseUnsatisfiedRange(std::string_view text) {
  if (text.size() < 8 || !startsWithNoCase(text.data(), text.size(), "bytes */")) return std::nullopt;
  int64_t total = parseCount(text.substr(8));
  if (total < 0) return std::nullopt;
  return total;
}

// A weak tag starts with W/ and so fails on its first character; the size test keeps a lone quote
// from counting as both ends.
bool CurlHeaderText::isStrongEntityTag(const std::string& tag) {
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"';
}

bool CurlHeaderText::isStrongLastModified(const std::string& lastModified, const std::string& date) {
  if (lastModified.empty() || date.empty()) return false;
  time_t modified = curl().getdate(lastModified.c_str(), nullptr);
  time_t sent = curl().getdate(date.c_str(), nullptr);
  // getdate gives -1 for a date it cannot read. HTTP dates have whole seconds, so a body modified
  // in the second it was sent could change again under the same date.
  return modified >= 0 && sent >= 0 && sent - modified >= 1;
}

}  // namespace nuvrel
