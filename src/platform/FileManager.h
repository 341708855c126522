#pragma once

#include <string>
#include <variant>

#include "platform/Error.h"
#include "platform/URL.h"

namespace nuvrel {

// Either a value or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(ErrorRef error) : value_(std::move(error)) {}
  bool ok() const { return std::holds_alternative<T>(value_); }
  const T& value() const { return std::get<T>(value_); }
  const ErrorRef& error() const { return std::get<ErrorRef>(value_); }

 private:
  std::variant<T, ErrorRef> value_;
};

// The file operations the system needs. A null `ErrorRef` means success.
class FileManager {
 public:
  virtual ~FileManager() = default;
  // The application's documents directory, created when missing.
  virtual Result<URL> documentsDirectory() = 0;
  virtual bool fileExists(const std::string& path) = 0;
  virtual ErrorRef removeItem(const URL& url) = 0;
  // Moves the item; fails when something already exists at `to`.
  virtual ErrorRef moveItem(const URL& from, const URL& to) = 0;
};

}  // namespace nuvrel
