// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>

#include "platform/FileManager.h"

namespace nuvrel {

// A file manager that forwards every call to a target: a base for one that changes a single
// call (a test's faulty or gated file manager) and leaves the rest as the target does them.
class ForwardingFileManager : public FileManager {
 public:
  explicit ForwardingFileManager(std::shared_ptr<FileManager> target) : target_(std::move(target)) {}

  Result<URL> documentsDirectory() override;
  bool fileExists(const std::string& path) override;
  ErrorRef removeItem(const URL& url) override;
  Result<FileClaimRef> placeItem(const URL& from, const URL& to) override;
  ErrorRef removePlacedItem(const FileClaim& claim) override;
  Result<FileClaimRef> claimItem(const URL& url) override;

  FileManager& target() const { return *target_; }

 private:
  std::shared_ptr<FileManager> target_;
};

}  // namespace nuvrel
