// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "hardening/PhaseGate.h"
#include "platform/ForwardingFileManager.h"

namespace nuvrel {

// A file manager that passes a gate before each placing and each removal, then does them.
class GatedFileManager final : public ForwardingFileManager {
 public:
  GatedFileManager(std::shared_ptr<FileManager> inner, std::shared_ptr<PhaseGate> move,
                   std::shared_ptr<PhaseGate> remove);

  ErrorRef removeItem(const URL& url) override;
  Result<FileClaimRef> placeItem(const URL& from, const URL& to) override;
  ErrorRef removePlacedItem(const FileClaim& claim) override;

 private:
  std::shared_ptr<PhaseGate> move_;
  std::shared_ptr<PhaseGate> remove_;
};

}  // namespace nuvrel
