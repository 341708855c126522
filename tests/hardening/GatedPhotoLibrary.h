#pragma once

#include <memory>

#include "hardening/PhaseGate.h"
#include "platform/ForwardingPhotoLibrary.h"

namespace nuvrel {

// A photo library that passes a gate before each change block, then runs it.
class GatedPhotoLibrary final : public ForwardingPhotoLibrary {
 public:
  GatedPhotoLibrary(std::shared_ptr<PhotoLibrary> inner, std::shared_ptr<PhaseGate> change);

  ErrorRef performChangesAndWait(const PhotoChangeBlock& block) override;

 private:
  std::shared_ptr<PhaseGate> change_;
};

}  // namespace nuvrel
