#include "media/SimpleMediaSaver.h"

#include <chrono>
#include <memory>
#include <optional>

#include "media/PhotoLibraryError.h"
#include "platform/Platform.h"

namespace nuvrel {
namespace {

// Fetched afresh for each use, as the installed platform may change between calls.
std::shared_ptr<PhotoLibrary> sharedPhotoLibrary() { return Platform::current()->photos; }

std::chrono::system_clock::time_point currentDate() { return Platform::current()->clock->now(); }

void performChangesAndWait(const PhotoChangeBlock& block) {
  if (ErrorRef error = sharedPhotoLibrary()->performChangesAndWait(block)) throw PlatformError(error);
}

PhotoLibraryError noAssetError(const URL& at) {
  return PhotoLibraryError("No placeholder for asset creation request, or no asset request (check if video exists at " +
                           at.absoluteString() + ")");
}

}  // namespace

std::string SimpleMediaSaver::saveVideo(const URL& at, const std::string& toCollectionWithName,
                                        const std::optional<std::string>& originalFilename,
                                        const std::function<void(const std::string&)>& assetRequested) {
  // Into an album that is there: the asset and its membership in one block, so one commit and
  // the file placed once, straight into the album.
  auto found = sharedPhotoLibrary()->fetchAssetCollectionsWithTitle(toCollectionWithName);
  if (!found.empty()) {
    const PhotoAssetCollection& album = found.front();
    bool albumChangeable = false;
    std::optional<PhotoObjectPlaceholder> placeholder;
    performChangesAndWait([&](PhotoChangeRequests& requests) {
      auto change = requests.changeRequestForAssetCollection(album);
      if (!change) return;
      albumChangeable = true;
      auto request = requests.creationRequestForAssetFromVideo(at);
      if (!request) return;
      request->setCreationDate(currentDate());
      if (originalFilename) request->setOriginalFilename(*originalFilename);
      placeholder = request->placeholderForCreatedAsset();
      if (!placeholder) return;
      if (assetRequested) assetRequested(placeholder->localIdentifier());
      change->addAssets({*placeholder});
    });
    if (placeholder) return placeholder->localIdentifier();
    if (albumChangeable) throw noAssetError(at);
    // The album went away after it was found: the blocks below make the asset and a new album.
  }
  PhotoObjectPlaceholder asset = saveVideoAsset(at, originalFilename, assetRequested);
  PhotoAssetCollection album = getCollection(toCollectionWithName);
  bool requested = false;
  performChangesAndWait([&](PhotoChangeRequests& requests) {
    auto change = requests.changeRequestForAssetCollection(album);
    if (!change) return;
    change->addAssets({asset});
    requested = true;
  });
  // The album went away after it was found: the video is in the library, but in no album.
  if (!requested) throw PhotoLibraryError("No change request for album");
  return asset.localIdentifier();
}

void SimpleMediaSaver::addToAlbum(const std::string& localIdentifier, const std::string& toCollectionWithName) {
  PhotoAssetCollection album = getCollection(toCollectionWithName);
  if (sharedPhotoLibrary()->countAssetsInAssetCollection(album, localIdentifier) > 0) return;
  bool requested = false;
  performChangesAndWait([&](PhotoChangeRequests& requests) {
    auto change = requests.changeRequestForAssetCollection(album);
    if (!change) return;
    change->addAssets({PhotoObjectPlaceholder(localIdentifier)});
    requested = true;
  });
  if (!requested) throw PhotoLibraryError("No change request for album");
}

PhotoObjectPlaceholder SimpleMediaSaver::saveVideoAsset(const URL& at,
                                                        const std::optional<std::string>& originalFilename,
                                                        const std::function<void(const std::string&)>& assetRequested) {
  std::optional<PhotoObjectPlaceholder> placeholder;
  performChangesAndWait([&](PhotoChangeRequests& requests) {
    auto request = requests.creationRequestForAssetFromVideo(at);
    if (!request) return;
    request->setCreationDate(currentDate());
    if (originalFilename) request->setOriginalFilename(*originalFilename);
    placeholder = request->placeholderForCreatedAsset();
    if (placeholder && assetRequested) assetRequested(placeholder->localIdentifier());
  });
  if (!placeholder) throw noAssetError(at);
  return *placeholder;
}

PhotoAssetCollection SimpleMediaSaver::getCollection(const std::string& withName) {
  auto found = sharedPhotoLibrary()->fetchAssetCollectionsWithTitle(withName);
  if (!found.empty()) return found.front();

  std::optional<PhotoObjectPlaceholder> placeholder;
  performChangesAndWait([&](PhotoChangeRequests& requests) {
    if (auto request = requests.creationRequestForAssetCollection(withName)) {
      placeholder = request->placeholderForCreatedAssetCollection();
    }
  });
  if (!placeholder) throw PhotoLibraryError("Failed to create album");

  // Read now that the block is applied: the library may have settled it on an album of this
  // title that another process made meanwhile.
  auto made = sharedPhotoLibrary()->fetchAssetCollectionsWithLocalIdentifiers({placeholder->localIdentifier()});
  if (made.empty()) throw PhotoLibraryError("No created asset");
  return made.front();
}

bool SimpleMediaSaver::checkIfFileExistsInAlbum(const std::string& withName,
                                                const std::string& inCollectionWithName) {
  try {
    PhotoAssetCollection album = getCollection(inCollectionWithName);
    return sharedPhotoLibrary()->countAssetsInAssetCollection(album, withName) > 0;
  } catch (const LocalizedError&) {
    return false;
  }
}

}  // namespace nuvrel
