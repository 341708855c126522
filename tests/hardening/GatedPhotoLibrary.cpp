#include "hardening/GatedPhotoLibrary.h"

namespace nuvrel {

GatedPhotoLibrary::GatedPhotoLibrary(std::shared_ptr<PhotoLibrary> inner, std::shared_ptr<PhaseGate> change)
    : inner_(std::move(inner)), change_(std::move(change)) {}

PhotoAuthorizationStatus GatedPhotoLibrary::authorizationStatus() { return inner_->authorizationStatus(); }

void GatedPhotoLibrary::requestAuthorization(std::function<void(PhotoAuthorizationStatus)> handler) {
  inner_->requestAuthorization(std::move(handler));
}

ErrorRef GatedPhotoLibrary::performChangesAndWait(const PhotoChangeBlock& block) {
  change_->pass();
  return inner_->performChangesAndWait(block);
}

std::vector<PhotoAssetCollection> GatedPhotoLibrary::fetchAssetCollectionsWithTitle(const std::string& title) {
  return inner_->fetchAssetCollectionsWithTitle(title);
}

std::vector<PhotoAssetCollection> GatedPhotoLibrary::fetchAssetCollectionsWithLocalIdentifiers(
    const std::vector<std::string>& identifiers) {
  return inner_->fetchAssetCollectionsWithLocalIdentifiers(identifiers);
}

int64_t GatedPhotoLibrary::countAssetsInAssetCollection(const PhotoAssetCollection& collection,
                                                        const std::string& localIdentifier) {
  return inner_->countAssetsInAssetCollection(collection, localIdentifier);
}

}  // namespace nuvrel
