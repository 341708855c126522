// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ForwardingFileManager.h"

namespace nuvrel {

// Passes every operation to a real file manager, except those a test sets to fail.
class FaultyFileManager final : public ForwardingFileManager {
 public:
  explicit FaultyFileManager(std::shared_ptr<FileManager> real) : ForwardingFileManager(std::move(real)) {}

  ErrorRef failRemove;  // removeItem and removePlacedItem
  ErrorRef failPlace;
  int placeCalls = 0;
  // Runs once a placing has succeeded, before the caller hears of it.
  std::function<void()> afterPlace;

  ErrorRef removeItem(const URL& url) override {
    return failRemove ? failRemove : ForwardingFileManager::removeItem(url);
  }
  Result<FileClaimRef> placeItem(const URL& from, const URL& to) override {
    ++placeCalls;
    if (failPlace) return failPlace;
    auto placed = ForwardingFileManager::placeItem(from, to);
    if (placed.ok() && placed.value() && afterPlace) afterPlace();
    return placed;
  }
  ErrorRef removePlacedItem(const FileClaim& claim) override {
    return failRemove ? failRemove : ForwardingFileManager::removePlacedItem(claim);
  }
};

}  // namespace nuvrel
