// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/Photos.h"
#include "platform/sqlite/PhotoChangeSet.h"

namespace nuvrel {

// The requests of one change block. It only records: nothing touches the library until the
// block has returned and the recorded set is applied.
class PhotoChangeSession : public PhotoChangeRequests {
 public:
  // Tells whether an album with this local identifier exists in the library.
  using AlbumExists = std::function<bool(const std::string& localIdentifier)>;

  // The local identifiers of the albums of this title that the library has seen.
  using KnownAlbums = std::function<std::set<std::string>(const std::string& title)>;

  PhotoChangeSession(AlbumExists albumExists, KnownAlbums knownAlbums);

  std::shared_ptr<PhotoAssetCreationRequest> creationRequestForAssetFromVideo(const URL& fileURL) override;
  std::shared_ptr<PhotoAssetCollectionCreationRequest> creationRequestForAssetCollection(
      const std::string& title) override;
  std::shared_ptr<PhotoAssetCollectionChangeRequest> changeRequestForAssetCollection(
      const PhotoAssetCollection& collection) override;

  // Ends the block: requests kept past it change nothing. Yields what was recorded.
  PhotoChangeSet finish();

  // An upper-case UUID (version 4) from the kernel's random source.
  static std::string newUUID();

  struct State;

 private:
  std::shared_ptr<State> state_;
  AlbumExists albumExists_;
  KnownAlbums knownAlbums_;
};

}  // namespace nuvrel
