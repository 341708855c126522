#pragma once

#include <memory>

#include "hardening/PhaseGate.h"
#include "platform/Photos.h"

namespace nuvrel {

// A photo library that passes a gate before each change block, then runs it.
class GatedPhotoLibrary final : public PhotoLibrary {
 public:
  GatedPhotoLibrary(std::shared_ptr<PhotoLibrary> inner, std::shared_ptr<PhaseGate> change);

  PhotoAuthorizationStatus authorizationStatus() override;
  void requestAuthorization(std::function<void(PhotoAuthorizationStatus)> handler) override;
  ErrorRef performChangesAndWait(const PhotoChangeBlock& block) override;
  std::vector<PhotoAssetCollection> fetchAssetCollectionsWithTitle(const std::string& title) override;
  std::vector<PhotoAssetCollection> fetchAssetCollectionsWithLocalIdentifiers(
      const std::vector<std::string>& identifiers) override;
  int64_t countAssetsInAssetCollection(const PhotoAssetCollection& collection,
                                       const std::string& localIdentifier) override;

 private:
  std::shared_ptr<PhotoLibrary> inner_;
  std::shared_ptr<PhaseGate> change_;
};

}  // namespace nuvrel
