#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/URL.h"

namespace nuvrel {

// The photo library permission, by raw value. Values outside the named ones may be reported
// and are treated as refusals.
enum class PhotoAuthorizationStatus : int64_t {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  authorized = 3,
  limited = 4,
};

// Stands for an object requested in a change block; its identifier names the object from then on.
struct PhotoObjectPlaceholder {
  std::string localIdentifier;
};

struct PhotoAssetCollection {
  std::string localIdentifier;
  std::string title;
};

class PhotoAssetCreationRequest {
 public:
  virtual ~PhotoAssetCreationRequest() = default;
  virtual void setCreationDate(std::chrono::system_clock::time_point date) = 0;
  virtual std::optional<PhotoObjectPlaceholder> placeholderForCreatedAsset() = 0;
};

class PhotoAssetCollectionCreationRequest {
 public:
  virtual ~PhotoAssetCollectionCreationRequest() = default;
  virtual std::optional<PhotoObjectPlaceholder> placeholderForCreatedAssetCollection() = 0;
};

class PhotoAssetCollectionChangeRequest {
 public:
  virtual ~PhotoAssetCollectionChangeRequest() = default;
  virtual void addAssets(const std::vector<PhotoObjectPlaceholder>& assets) = 0;
};

// What a change block may request. Requests are recorded while the block runs and applied
// together, or not at all, when it returns. A null request means none can be made.
class PhotoChangeRequests {
 public:
  virtual ~PhotoChangeRequests() = default;
  virtual std::shared_ptr<PhotoAssetCreationRequest> creationRequestForAssetFromVideo(const URL& fileURL) = 0;
  virtual std::shared_ptr<PhotoAssetCollectionCreationRequest> creationRequestForAssetCollection(
      const std::string& title) = 0;
  virtual std::shared_ptr<PhotoAssetCollectionChangeRequest> changeRequestForAssetCollection(
      const PhotoAssetCollection& collection) = 0;
};

using PhotoChangeBlock = std::function<void(PhotoChangeRequests&)>;

// The photo library shared by every app of the user.
class PhotoLibrary {
 public:
  virtual ~PhotoLibrary() = default;

  virtual PhotoAuthorizationStatus authorizationStatus() = 0;
  // Asks the user; calls `handler` once, later, on a thread of the library's choosing.
  virtual void requestAuthorization(std::function<void(PhotoAuthorizationStatus)> handler) = 0;

  // Runs `block` once, applies what it requested, and returns only then: null on success,
  // else the error that kept the changes from being applied (nothing of them is applied).
  virtual ErrorRef performChangesAndWait(const PhotoChangeBlock& block) = 0;

  // Albums whose title equals `title` exactly (no case or diacritic folding), in library order.
  virtual std::vector<PhotoAssetCollection> fetchAssetCollectionsWithTitle(const std::string& title) = 0;
  virtual std::vector<PhotoAssetCollection> fetchAssetCollectionsWithLocalIdentifiers(
      const std::vector<std::string>& identifiers) = 0;
  // Number of assets of `collection` whose local identifier equals `localIdentifier` exactly.
  virtual int64_t countAssetsInAssetCollection(const PhotoAssetCollection& collection,
                                               const std::string& localIdentifier) = 0;
};

}  // namespace nuvrel
