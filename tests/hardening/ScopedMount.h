// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace nuvrel {

// A mount for the life of a test: a small tmpfs (a disk that fills up), or a read-only bind
// mount of a folder onto itself (a folder that cannot be written, even by root). Needs root;
// `mounted()` is false, with `error()` saying why, when the mount could not be made, so that
// the test can skip. Unmounted when the object goes.
class ScopedMount {
 public:
  static ScopedMount tmpfs(const std::filesystem::path& at, size_t bytes);
  static ScopedMount readOnly(const std::filesystem::path& folder);

  ScopedMount(ScopedMount&& other) noexcept;
  ScopedMount& operator=(ScopedMount&&) = delete;
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount();

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Unmounts now (also done by the destructor).
  void unmount();

 private:
  explicit ScopedMount(std::filesystem::path at) : at_(std::move(at)) {}

  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace nuvrel
