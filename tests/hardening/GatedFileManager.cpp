// SPDX-License-Identifier: MIT
#include "hardening/GatedFileManager.h"

namespace nuvrel {

// Passes a gate on the calling thread before handing the work to the base class; both kinds of
// removal share one gate, while placing has its own.
GatedFileManager::GatedFileManager(std::shared_ptr<FileManager> inner, std::shared_ptr<PhaseGate> move,
                                   std::shared_ptr<PhaseGate> remove)
    : ForwardingFileManager(std::move(inner)), move_(std::move(move)), remove_(std::move(remove)) {}

ErrorRef GatedFileManager::removeItem(const URL& url) {
  remove_->pass();
  return ForwardingFileManager::removeItem(url);
}

Result<FileClaimRef> GatedFileManager::placeItem(const URL& from, const URL& to) {
  // Nothing is placed by this call until pass() returns, so `from` is still untouched by it at the
  // gate.
  move_->pass();
  return ForwardingFileManager::placeItem(from, to);
}

ErrorRef GatedFileManager::removePlacedItem(const FileClaim& claim) {
  remove_->pass();
  return ForwardingFileManager::removePlacedItem(claim);
}

}  // namespace nuvrel
