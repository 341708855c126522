// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuvrel {

// The folder of a web app, served under the shell's own scheme. Only regular files inside the
// folder are reachable: a path with a `..` segment, a NUL or a bad escape is refused, and so is
// anything that resolves (through symlinks) to a place outside the folder.
class AppDirectory {
 public:
  // Fails (nothing) when `root` is not an existing directory.
  static std::optional<AppDirectory> open(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }

  // The file for the percent-encoded path of a request URL ("/", "/index.html", "/css/a%20b.css").
  // "/" and "" name "/index.html".
  std::optional<std::filesystem::path> resolve(std::string_view requestPath) const;

  // The MIME type to serve a file with, from its extension.
  static std::string mimeTypeFor(const std::filesystem::path& file);

 private:
  explicit AppDirectory(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;  // canonical
};

}  // namespace nuvrel
