// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Photos.h"

namespace nuvrel {

// An in-memory photo library. A change block's requests are recorded while it runs and applied
// together when it returns, or not at all when the block is set to fail. Switches make the
// library give no request or no placeholder where the interface allows it; a request that gives
// no placeholder makes nothing. Thread-safe.
class FakePhotoLibrary : public PhotoLibrary {
 public:
  struct Asset {
    std::string localIdentifier;
    std::string fileName;  // the original file name set on the request, else the source file's name
    std::string contents;  // the bytes of the source file when the asset was made
    std::chrono::system_clock::time_point creationDate;
  };
  struct Album {
    std::string localIdentifier;
    std::string title;
    std::vector<std::string> assetIdentifiers;
  };

  FakePhotoLibrary() = default;
  ~FakePhotoLibrary() override;  // joins the threads that answered permission requests

  // --- switches -------------------------------------------------------------------------------
  // The change block with this index (0 for the first this library runs) runs, then reports
  // `error` and applies nothing.
  void failChangeBlock(size_t index, ErrorRef error = nullptr);
  // No asset creation request for any file (as for a file that is no video). Without this switch
  // a request is given for every file that exists.
  void setGivesCreationRequest(bool gives);
  void setGivesAssetPlaceholder(bool gives);
  void setGivesAlbumCreationRequest(bool gives);
  void setGivesAlbumPlaceholder(bool gives);
  void setGivesAlbumChangeRequest(bool gives);
  // Albums made by a change block are not found by a fetch by identifier.
  void setFindsCreatedAlbumsByIdentifier(bool finds);

  // Permission: the status read now, and the answer a request gets. A request's handler runs on
  // a thread of its own, which also sets the status to the answer first.
  void setAuthorizationStatus(PhotoAuthorizationStatus status);
  void setRequestAnswer(PhotoAuthorizationStatus answer);
  int requestCount() const;
  // Waits until every answered request's handler has returned.
  void waitForRequestHandlers();

  // --- inspection -----------------------------------------------------------------------------
  size_t changeBlockCount() const;
  std::vector<Asset> assets() const;
  std::vector<Album> albums() const;
  std::optional<Album> album(const std::string& title) const;
  // Adds an album as if another app had made it.
  std::string addAlbum(const std::string& title);

  // --- PhotoLibrary ---------------------------------------------------------------------------
  PhotoAuthorizationStatus authorizationStatus() override;
  void requestAuthorization(std::function<void(PhotoAuthorizationStatus)> handler) override;
  ErrorRef performChangesAndWait(const PhotoChangeBlock& block) override;
  std::vector<PhotoAssetCollection> fetchAssetCollectionsWithTitle(const std::string& title) override;
  std::vector<PhotoAssetCollection> fetchAssetCollectionsWithLocalIdentifiers(
      const std::vector<std::string>& identifiers) override;
  int64_t countAssetsInAssetCollection(const PhotoAssetCollection& collection,
                                       const std::string& localIdentifier) override;
  std::vector<std::string> fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers) override;

 private:
  class Recorder;
  std::string nextIdentifier(const char* suffix);

  mutable std::mutex mutex_;
  std::vector<Asset> assets_;
  std::vector<Album> albums_;
  std::set<std::string> hiddenAlbums_;
  size_t changeBlocks_ = 0;
  uint64_t identifierCounter_ = 0;
  std::vector<std::pair<size_t, ErrorRef>> failures_;
  bool givesCreationRequest_ = true;
  bool givesAssetPlaceholder_ = true;
  bool givesAlbumCreationRequest_ = true;
  bool givesAlbumPlaceholder_ = true;
  bool givesAlbumChangeRequest_ = true;
  bool findsCreatedAlbums_ = true;
  PhotoAuthorizationStatus status_ = PhotoAuthorizationStatus::authorized;
  PhotoAuthorizationStatus answer_ = PhotoAuthorizationStatus::authorized;
  int requests_ = 0;
  std::vector<std::thread> handlerThreads_;
};

}  // namespace nuvrel
