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

  ErrorRef failRemove;  // removeItem and removePlacedItem
  ErrorRef failPlace;
  int placeCalls = 0;
  // Runs once a placing has succeeded, before the caller hears of it.
  std::function<void()> afterPlace;

  Result<URL> documentsDirectory() override { return real_->documentsDirectory(); }
  bool fileExists(const std::string& path) override { return real_->fileExists(path); }
  ErrorRef removeItem(const URL& url) override { return failRemove ? failRemove : real_->removeItem(url); }
  Result<FileClaimRef> placeItem(const URL& from, const URL& to) override {
    ++placeCalls;
    if (failPlace) return failPlace;
    auto placed = real_->placeItem(from, to);
    if (placed.ok() && placed.value() && afterPlace) afterPlace();
    return placed;
  }
  ErrorRef removePlacedItem(const FileClaim& claim) override {
    return failRemove ? failRemove : real_->removePlacedItem(claim);
  }

 private:
  std::shared_ptr<FileManager> real_;
};

}  // namespace nuvrel
