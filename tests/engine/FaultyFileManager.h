#pragma once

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

  Result<URL> documentsDirectory() override { return real_->documentsDirectory(); }
  bool fileExists(const std::string& path) override { return real_->fileExists(path); }
  ErrorRef removeItem(const URL& url) override { return failRemove ? failRemove : real_->removeItem(url); }
  ErrorRef moveItem(const URL& from, const URL& to) override {
    ++moveCalls;
    return failMove ? failMove : real_->moveItem(from, to);
  }

 private:
  std::shared_ptr<FileManager> real_;
};

}  // namespace nuvrel
