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

ErrorRef GatedFileManager::moveItem(const URL& from, const URL& to) {
  move_->pass();
  return inner_->moveItem(from, to);
}

}  // namespace nuvrel
