// SPDX-License-Identifier: MIT
#include "support/TemporaryDirectory.h"

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace nuvrel {

// mkdtemp replaces the XXXXXX of the pattern in place, so the string holds the created directory's
// real name when path_ takes it, and the destructor removes that tree.
TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TemporaryDirectory::entries(const std::filesystem::path& directory) const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code, a directory that cannot be opened yields an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(directory.empty() ? path_ : directory, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace nuvrel
