#include "hardening/GatedFileManager.h"

namespace nuvrel {

GatedFileManager::GatedFileManager(std::shared_ptr<FileManager> inner, std::shared_ptr<PhaseGate> move,
                                   std::shared_ptr<PhaseGate> remove)
    : inner_(std::move(inner)), move_(std::move(move)), remove_(std::move(remove)) {}

Result<URL> GatedFileManager::documentsDirectory() { return inner_->documentsDirectory(); }

bool GatedFileManager::fileExists(const std::string& path) { return inner_->fileExists(path); }

ErrorRef GatedFileManager::removeItem(const URL& url) {
  remove_->pass();
  return inner_->removeItem(url);
}

Result<FileClaimRef> GatedFileManager::placeItem(const URL& from, const URL& to) {
  move_->pass();
  return inner_->placeItem(from, to);
}

ErrorRef GatedFileManager::removePlacedItem(const FileClaim& claim) {
  remove_->pass();
  return inner_->removePlacedItem(claim);
}

}  // namespace nuvrel
