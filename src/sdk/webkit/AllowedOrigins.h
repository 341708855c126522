// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nuvrel {

// The origins whose top-level pages get the bridge, each as "scheme://host[:port]" in the form a
// page's `location.protocol + "//" + location.host` gives: scheme and host in lower case, the
// port only when it is not the scheme's default. Matching is exact.
class AllowedOrigins {
 public:
  // Nothing when `text` is not a bare origin (a path, query, user or fragment, no host).
  static std::optional<std::string> normalize(const std::string& text);
  // The origin of a page's URI; nothing for URIs without one (about:, data:, ...).
  static std::optional<std::string> originOf(const char* uri);

  void add(std::string origin) { origins_.push_back(std::move(origin)); }
  bool allows(const char* uri) const;
  const std::vector<std::string>& origins() const { return origins_; }

 private:
  std::vector<std::string> origins_;
};

}  // namespace nuvrel
