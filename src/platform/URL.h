// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

namespace nuvrel {

// An absolute URL value in one normal form that every part of the system agrees on (scheme and
// host in lower case, and so on). The members are implemented over libcurl's URL API, in
// platform/curl/CurlURL.cpp: a port gives them its own.
class URL {
 public:
  // Parses an absolute URL of any scheme; nothing for a text that is not one (spaces, control
  // characters, no scheme, ...).
  static std::optional<URL> fromString(const std::string& text);
  // A file URL for an absolute local path.
  static URL fileURL(const std::string& absolutePath);

  const std::string& absoluteString() const { return absolute_; }
  // The scheme in lower case ("http", "file", ...).
  const std::string& scheme() const { return scheme_; }
  bool isFileURL() const { return scheme_ == "file"; }
  // True for http and https, the only schemes a download may use.
  bool isHTTPFamily() const { return scheme_ == "http" || scheme_ == "https"; }
  // The host (empty when there is none) and the port, the scheme's default when none is given
  // (0 when the scheme has none).
  std::string host() const;
  long port() const;
  // Whether both share their origin: scheme, host and port (the scheme's default when none).
  bool hasSameOrigin(const URL& other) const {
    return scheme_ == other.scheme_ && host() == other.host() && port() == other.port();
  }
  // The path, percent-decoded (for file URLs: the local path); empty when no path can hold it
  // (a NUL inside).
  std::string path() const;
  // The absolute string with any password of the user-info part left out ("user@host").
  std::string redactedString() const;
  // The last component of the path as written, percent escapes and all ("b%20c.mp4" for
  // ".../a/b%20c.mp4?q"); empty when the path ends with "/".
  std::string encodedLastPathComponent() const;
  // The same, percent-decoded ("b c.mp4"). A decoded "/" or NUL is kept: whoever takes it for a
  // file name checks it.
  std::string lastPathComponent() const;
  // This URL with `component` appended as one path component (percent-encoded as needed).
  URL appendingPathComponent(const std::string& component) const;
  // `reference`, an absolute URL or one relative to this (a redirect's "/b.mp4"), resolved
  // against this URL; nothing when it forms no URL.
  std::optional<URL> resolving(const std::string& reference) const;

  bool operator==(const URL& other) const { return absolute_ == other.absolute_; }

 private:
  URL(std::string absolute, std::string scheme) : absolute_(std::move(absolute)), scheme_(std::move(scheme)) {}
  std::string absolute_;
  std::string scheme_;
};

}  // namespace nuvrel
