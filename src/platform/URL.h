#pragma once

#include <optional>
#include <string>

namespace nuvrel {

// An absolute URL value, parsed and printed by libcurl's URL API so that every part of the
// system agrees on one normal form (scheme and host in lower case, and so on).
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
  // The path, percent-decoded (for file URLs: the local path); empty when no path can hold it
  // (a NUL inside).
  std::string path() const;
  // The absolute string with any password of the user-info part left out ("user@host").
  std::string redactedString() const;
  // This URL with `component` appended as one path component (percent-encoded as needed).
  URL appendingPathComponent(const std::string& component) const;

  bool operator==(const URL& other) const { return absolute_ == other.absolute_; }

 private:
  URL(std::string absolute, std::string scheme) : absolute_(std::move(absolute)), scheme_(std::move(scheme)) {}
  std::string absolute_;
  std::string scheme_;
};

}  // namespace nuvrel
