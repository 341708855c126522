// SPDX-License-Identifier: MIT
#pragma once

#include <utility>
#include <variant>

#include "platform/Error.h"

namespace nuvrel {

// What an operation that can fail yields: its value, or the error that prevented it (with the
// error's domain, code and text for people). A result that is not looked at is a warning: an
// error dropped unseen is a fault waiting to happen.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // `error` must not be null.
  Result(ErrorRef error) : value_(std::move(error)) {}
  bool ok() const { return std::holds_alternative<T>(value_); }
  const T& value() const& { return std::get<T>(value_); }
  T&& value() && { return std::get<T>(std::move(value_)); }
  const ErrorRef& error() const { return std::get<ErrorRef>(value_); }

 private:
  std::variant<T, ErrorRef> value_;
};

}  // namespace nuvrel
