/*
 * Passes the gate on the calling thread before forwarding the block, so no part of the change has
 * begun until pass() returns.
 */
#include "hardening/GatedPhotoLibrary.h"

namespace nuvrel {

GatedPhotoLibrary::GatedPhotoLibrary(std::shared_ptr<PhotoLibrary> inner, std::shared_ptr<PhaseGate> change)
    : ForwardingPhotoLibrary(std::move(inner)), change_(std::move(change)) {}

ErrorRef GatedPhotoLibrary::performChangesAndWait(const PhotoChangeBlock& block) {
  change_->pass();
  return ForwardingPhotoLibrary::performChangesAndWait(block);
}

}  // namespace nuvrel
