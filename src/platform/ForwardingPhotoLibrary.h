// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Photos.h"

namespace nuvrel {

// A photo library that forwards every call to a target: a base for one that changes a single
// call (a test's gated library) and leaves the rest as the target does them.
class ForwardingPhotoLibrary : public PhotoLibrary {
 public:
  explicit ForwardingPhotoLibrary(std::shared_ptr<PhotoLibrary> target) : target_(std::move(target)) {}

  PhotoAuthorizationStatus authorizationStatus() override;
  void requestAuthorization(std::function<void(PhotoAuthorizationStatus)> handler) override;
  ErrorRef performChangesAndWait(const PhotoChangeBlock& block) override;
  std::vector<PhotoAssetCollection> fetchAssetCollectionsWithTitle(const std::string& title) override;
  std::vector<PhotoAssetCollection> fetchAssetCollectionsWithLocalIdentifiers(
      const std::vector<std::string>& identifiers) override;
  int64_t countAssetsInAssetCollection(const PhotoAssetCollection& collection,
                                       const std::string& localIdentifier) override;
  std::vector<std::string> fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers) override;

  PhotoLibrary& target() const { return *target_; }

 private:
  std::shared_ptr<PhotoLibrary> target_;
};

}  // namespace nuvrel
