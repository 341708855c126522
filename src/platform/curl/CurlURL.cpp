// SPDX-License-Identifier: MIT
// URL's members over libcurl's URL API (curl_url), so that every part of the system parses and
// prints URLs as the transfer service that fetches them does.

#include "platform/URL.h"

#include "platform/curl/CurlLibrary.h"

#include <memory>

namespace nuvrel {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl().url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// A handle holding `text`, parsed as an absolute URL of any scheme; null when it is none.
UrlHandle parsed(const std::string& text) {
  UrlHandle handle(curl().url());
  if (!handle || curl().url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return handle;
}

std::optional<std::string> getPart(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl().url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string result(value);
  curl().free(value);
  return result;
}

// Decoded here rather than with CURLU_URLDECODE, which refuses every control character: a file
// name may hold a line break or a tab.
std::optional<std::string> percentDecoded(const std::string& encoded) {
  int length = 0;
  char* decoded = curl().easy_unescape(nullptr, encoded.c_str(), static_cast<int>(encoded.size()), &length);
  if (decoded == nullptr) return std::nullopt;
  std::string result(decoded, static_cast<size_t>(length));
  curl().free(decoded);
  return result;
}

std::string percentEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' || c == '\'' ||
                      c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
                      c == ':' || c == '@';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// libcurl decodes a percent-encoded control character in a host name ("http://%7F/") and then
// prints it raw: a text it refuses itself. Such a URL names nothing that could be fetched.
bool printable(const std::string& absolute) {
  for (unsigned char c : absolute) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The normal form of the URL that `handle` holds: the text libcurl prints, parsed and printed
// again until it no longer changes. One pass is not always enough: a percent-encoded host is
// decoded after the host's own normalisation ran, so "http://5%36/" prints as "http://56/", which
// parsed again is the IPv4 address "http://0.0.0.56/" that a transfer of it would reach. Nothing
// when the text does not settle within a few passes, or settles on one that cannot be printed.
// (libcurl prints some file: texts in a form it then refuses to parse; those are kept as printed,
// as they always were: no download is made of them.)
struct NormalForm {
  std::string absolute;
  std::string scheme;
};
std::optional<NormalForm> normalForm(CURLU* handle) {
  constexpr int kPasses = 3;
  auto absolute = getPart(handle, CURLUPART_URL);
  auto scheme = getPart(handle, CURLUPART_SCHEME);
  for (int pass = 0; pass < kPasses && absolute && scheme; ++pass) {
    if (!printable(*absolute)) return std::nullopt;
    UrlHandle again = parsed(*absolute);
    if (!again) return NormalForm{*absolute, *scheme};
    auto next = getPart(again.get(), CURLUPART_URL);
    if (next == absolute) return NormalForm{*absolute, *scheme};
    absolute = std::move(next);
    scheme = getPart(again.get(), CURLUPART_SCHEME);
  }
  return std::nullopt;
}

}  // namespace

std::optional<URL> URL::fromString(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  UrlHandle handle = parsed(text);
  if (!handle) return std::nullopt;
  auto normal = normalForm(handle.get());
  if (!normal) return std::nullopt;
  return URL(std::move(normal->absolute), std::move(normal->scheme));
}

URL URL::fileURL(const std::string& absolutePath) {
  std::string encoded;
  size_t start = 0;
  while (start <= absolutePath.size()) {
    size_t slash = absolutePath.find('/', start);
    if (slash == std::string::npos) slash = absolutePath.size();
    encoded += percentEncode(absolutePath.substr(start, slash - start));
    if (slash < absolutePath.size()) encoded.push_back('/');
    start = slash + 1;
  }
  if (encoded.empty() || encoded.front() != '/') encoded.insert(encoded.begin(), '/');
  return URL("file://" + encoded, "file");
}

std::string URL::host() const {
  UrlHandle handle = parsed(absolute_);
  return handle ? getPart(handle.get(), CURLUPART_HOST).value_or("") : "";
}

long URL::port() const {
  UrlHandle handle = parsed(absolute_);
  if (!handle) return 0;
  return std::stol(getPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0"));
}

std::string URL::path() const {
  UrlHandle handle = parsed(absolute_);
  if (!handle) return {};
  auto encoded = getPart(handle.get(), CURLUPART_PATH);
  if (!encoded) return {};
  auto result = percentDecoded(*encoded);
  // A NUL cannot be part of a path.
  if (!result || result->find('\0') != std::string::npos) return {};
  return *result;
}

std::string URL::encodedLastPathComponent() const {
  UrlHandle handle = parsed(absolute_);
  if (!handle) return {};
  std::string path = getPart(handle.get(), CURLUPART_PATH).value_or("");
  return path.substr(path.find_last_of('/') + 1);
}

std::string URL::lastPathComponent() const { return percentDecoded(encodedLastPathComponent()).value_or(""); }

std::string URL::redactedString() const {
  UrlHandle handle = parsed(absolute_);
  if (!handle || !getPart(handle.get(), CURLUPART_PASSWORD)) return absolute_;
  curl().url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  return getPart(handle.get(), CURLUPART_URL).value_or(absolute_);
}

URL URL::appendingPathComponent(const std::string& component) const {
  UrlHandle handle = parsed(absolute_);
  if (!handle) return *this;
  std::string basePath = getPart(handle.get(), CURLUPART_PATH).value_or("/");
  if (basePath.empty() || basePath.back() != '/') basePath.push_back('/');
  std::string newPath = basePath + percentEncode(component);
  curl().url_set(handle.get(), CURLUPART_PATH, newPath.c_str(), 0);
  auto absolute = getPart(handle.get(), CURLUPART_URL);
  return absolute ? URL(*absolute, scheme_) : *this;
}

std::optional<URL> URL::resolving(const std::string& reference) const {
  UrlHandle handle = parsed(absolute_);
  if (!handle || curl().url_set(handle.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto normal = normalForm(handle.get());
  if (!normal) return std::nullopt;
  return URL(std::move(normal->absolute), std::move(normal->scheme));
}

}  // namespace nuvrel
