// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// Copies share the identifier, which the library may settle on another object when it applies
// the block (an album of the same title that another process made meanwhile is used instead of
// a second one): read it once the block has been applied.
class PhotoObjectPlaceholder {
 public:
  // Not explicit: a list of placeholders is written as a list of identifiers.
  PhotoObjectPlaceholder(std::string localIdentifier)
      : identifier_(std::make_shared<Identifier>(std::move(localIdentifier))) {}

  std::string localIdentifier() const {
    std::lock_guard lock(identifier_->mutex);
    return identifier_->value;
  }
  // For the library that applies the block: the object that was used for the request.
  void settle(std::string localIdentifier) const {
    std::lock_guard lock(identifier_->mutex);
    identifier_->value = std::move(localIdentifier);
  }

 private:
  struct Identifier {
    explicit Identifier(std::string value) : value(std::move(value)) {}
    std::mutex mutex;
    std::string value;
  };
  std::shared_ptr<Identifier> identifier_;
};

struct PhotoAssetCollection {
  std::string localIdentifier;
  std::string title;
};

class PhotoAssetCreationRequest {
 public:
  virtual ~PhotoAssetCreationRequest() = default;
  virtual void setCreationDate(std::chrono::system_clock::time_point date) = 0;
  // The name the asset records as its original file name; without it, the file's own name.
  virtual void setOriginalFilename(const std::string& filename) = 0;
  // The asset made when the block is applied keeps this placeholder's identifier (only an
  // album's is ever settled on another object), so it can be written down before the block
  // is applied and looked up afterwards to learn whether the block was.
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
  // Finding or making an album by title is one step across processes: when another process
  // made an album of exactly this title after this library last looked the title up, applying
  // the request uses that album (and settles the placeholder on it) instead of making a second.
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
  // Runs each block once, in the order given, and applies what each requested as
  // performChangesAndWait does: each block's changes are applied whole or not at all, whatever
  // the others' outcome. Yields the error of each block (null when applied), in that order, once
  // every block is applied or failed. `recorded`, when given, runs after blocks have run and
  // before what they requested is applied. A library may apply the blocks together (one
  // transaction, its flushes shared; `recorded` runs once); this one applies them one after
  // another (`recorded` runs after each block).
  virtual std::vector<ErrorRef> performChangeGroupAndWait(const std::vector<PhotoChangeBlock>& blocks,
                                                          const std::function<void()>& recorded = nullptr) {
    std::vector<ErrorRef> errors;
    for (const auto& block : blocks) {
      errors.push_back(performChangesAndWait([&](PhotoChangeRequests& requests) {
        block(requests);
        if (recorded) recorded();
      }));
    }
    return errors;
  }

  // Albums whose title equals `title` exactly (no case or diacritic folding), in library order.
  virtual std::vector<PhotoAssetCollection> fetchAssetCollectionsWithTitle(const std::string& title) = 0;
  virtual std::vector<PhotoAssetCollection> fetchAssetCollectionsWithLocalIdentifiers(
      const std::vector<std::string>& identifiers) = 0;
  // Number of assets of `collection` whose local identifier equals `localIdentifier` exactly.
  virtual int64_t countAssetsInAssetCollection(const PhotoAssetCollection& collection,
                                               const std::string& localIdentifier) = 0;
  // The identifiers among `identifiers` that name assets in the library, in the order given.
  virtual std::vector<std::string> fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers) = 0;
};

}  // namespace nuvrel
