// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nuvrel {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& prefix = "nuvrel-test");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The names of the entries directly inside `directory` (this one when empty), sorted.
  std::vector<std::string> entries(const std::filesystem::path& directory = {}) const;

 private:
  std::filesystem::path path_;
};

}  // namespace nuvrel
