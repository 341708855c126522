// SPDX-License-Identifier: MIT
#include "hardening/GatedPhotoLibrary.h"

namespace nuvrel {

// Runs each change block between two gates, on the caller's thread, and returns the base class's
// result unchanged.
GatedPhotoLibrary::GatedPhotoLibrary(std::shared_ptr<PhotoLibrary> inner, std::shared_ptr<PhaseGate> change,
                                     std::shared_ptr<PhaseGate> applied)
    : ForwardingPhotoLibrary(std::move(inner)), change_(std::move(change)), applied_(std::move(applied)) {}

ErrorRef GatedPhotoLibrary::performChangesAndWait(const PhotoChangeBlock& block) {
  change_->pass();
  ErrorRef error = ForwardingPhotoLibrary::performChangesAndWait(block);
  // A returned error does not skip this gate; it is held until the gate is passed.
  applied_->pass();
  return error;
}

}  // namespace nuvrel
