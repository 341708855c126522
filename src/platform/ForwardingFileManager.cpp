// SPDX-License-Identifier: MIT
#include "platform/ForwardingFileManager.h"

namespace nuvrel {

// Hands each file operation to the target and returns its result or error unchanged, with no state
// of its own beyond the target.
Result<URL> ForwardingFileManager::documentsDirectory() { return target_->documentsDirectory(); }

bool ForwardingFileManager::fileExists(const std::string& path) { return target_->fileExists(path); }

ErrorRef ForwardingFileManager::removeItem(const URL& url) { return target_->removeItem(url); }

Result<FileClaimRef> ForwardingFileManager::placeItem(const URL& from, const URL& to) {
  return target_->placeItem(from, to);
}

ErrorRef ForwardingFileManager::removePlacedItem(const FileClaim& claim) { return target_->removePlacedItem(claim); }

// The base class has a default for this one: without the override, claims would fail with ENOTSUP
// and never reach the target.
Result<FileClaimRef> ForwardingFileManager::claimItem(const URL& url) { return target_->claimItem(url); }

}  // namespace nuvrel
