#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/FileManager.h"

namespace nuvrel {

// Passes every operation to a real file manager, except those a test sets to fail.
class FaultyFileManager final : public FileManager {
 public:
  explicit FaultyFileManager(std::shared_ptr<FileManager> real) : real_(std::move(real)) {}

  ErrorRef failRemove;
  ErrorRef failMove;
  int moveCalls = 0;
  // Runs once a move has succeeded, before the caller hears of it.
  std::function<void()> afterMove;

  Result<URL> documentsDirectory() override { return real_->documentsDirectory(); }
  bool fileExists(const std::string& path) override { return real_->fileExists(path); }
  ErrorRef removeItem(const URL& url) override { return failRemove ? failRemove : real_->removeItem(url); }
  ErrorRef moveItem(const URL& from, const URL& to) override {
    ++moveCalls;
    if (failMove) return failMove;
    ErrorRef error = real_->moveItem(from, to);
    if (!error && afterMove) afterMove();
    return error;
  }

 private:
  std::shared_ptr<FileManager> real_;
};

}  // namespace nuvrel
