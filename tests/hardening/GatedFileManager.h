#pragma once

#include <memory>

#include "hardening/PhaseGate.h"
#include "platform/FileManager.h"

namespace nuvrel {

// A file manager that passes a gate before each placing and each removal, then does them.
class GatedFileManager final : public FileManager {
 public:
  GatedFileManager(std::shared_ptr<FileManager> inner, std::shared_ptr<PhaseGate> move,
                   std::shared_ptr<PhaseGate> remove);

  Result<URL> documentsDirectory() override;
  bool fileExists(const std::string& path) override;
  ErrorRef removeItem(const URL& url) override;
  Result<FileClaimRef> placeItem(const URL& from, const URL& to) override;
  ErrorRef removePlacedItem(const FileClaim& claim) override;

 private:
  std::shared_ptr<FileManager> inner_;
  std::shared_ptr<PhaseGate> move_;
  std::shared_ptr<PhaseGate> remove_;
};

}  // namespace nuvrel
