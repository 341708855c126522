// SPDX-License-Identifier: MIT
#include "platform/ForwardingPhotoLibrary.h"

namespace nuvrel {

// Passes each photo library call to the target and returns its answer as it came. Nothing is
// cached or checked here, so the target must not be null.
PhotoAuthorizationStatus ForwardingPhotoLibrary::authorizationStatus() { return target_->authorizationStatus(); }

void ForwardingPhotoLibrary::requestAuthorization(std::function<void(PhotoAuthorizationStatus)> handler) {
  // The handler is moved on and not called here; a subclass that wants to see the status has to
  // wrap it first.
  target_->requestAuthorization(std::move(handler));
}

ErrorRef ForwardingPhotoLibrary::performChangesAndWait(const PhotoChangeBlock& block) {
  // The block is not run here: the target decides whether and when, and its error comes back
  // unchanged.
  return target_->performChangesAndWait(block);
}

std::vector<PhotoAssetCollection> ForwardingPhotoLibrary::fetchAssetCollectionsWithTitle(const std::string& title) {
  return target_->fetchAssetCollectionsWithTitle(title);
}

std::vector<PhotoAssetCollection> ForwardingPhotoLibrary::fetchAssetCollectionsWithLocalIdentifiers(
    const std::vector<std::string>& identifiers) {
  // An empty list or repeated identifiers reach the target as given.
  return target_->fetchAssetCollectionsWithLocalIdentifiers(identifiers);
}

int64_t ForwardingPhotoLibrary::countAssetsInAssetCollection(const PhotoAssetCollection& collection,
                                                             const std::string& localIdentifier) {
  return target_->countAssetsInAssetCollection(collection, localIdentifier);
}

std::vector<std::string> ForwardingPhotoLibrary::fetchAssetsWithLocalIdentifiers(
    const std::vector<std::string>& identifiers) {
  return target_->fetchAssetsWithLocalIdentifiers(identifiers);
}

}  // namespace nuvrel
