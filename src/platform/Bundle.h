// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

namespace nuvrel {

// The host application's bundle.
class Bundle {
 public:
  virtual ~Bundle() = default;
  // Empty when the application has no identifier to give, so callers must check before using it.
  virtual std::optional<std::string> bundleIdentifier() const = 0;
};

// Holds the identifier it was constructed with and gives a copy on each call.
class FixedBundle final : public Bundle {
 public:
  explicit FixedBundle(std::optional<std::string> identifier) : identifier_(std::move(identifier)) {}
  std::optional<std::string> bundleIdentifier() const override { return identifier_; }

 private:
  std::optional<std::string> identifier_;
};

}  // namespace nuvrel
