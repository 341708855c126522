// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "hardening/PhaseGate.h"
#include "platform/ForwardingPhotoLibrary.h"

namespace nuvrel {

// A photo library that passes a gate before each change block, runs it, and passes another once
// the block is applied (or failed).
class GatedPhotoLibrary final : public ForwardingPhotoLibrary {
 public:
  GatedPhotoLibrary(std::shared_ptr<PhotoLibrary> inner, std::shared_ptr<PhaseGate> change,
                    std::shared_ptr<PhaseGate> applied);

  ErrorRef performChangesAndWait(const PhotoChangeBlock& block) override;

 private:
  std::shared_ptr<PhaseGate> change_;
  std::shared_ptr<PhaseGate> applied_;
};

}  // namespace nuvrel
