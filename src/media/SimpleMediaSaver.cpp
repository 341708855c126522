// SPDX-License-Identifier: MIT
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
  // One block, which makes the album too when no album has the title: the asset, its file, the
  // album and the membership are applied together or not at all, so a save that fails leaves
  // nothing in the library (no video in no album, no album without its video).
  enum class Outcome { saved, noVideo, noAlbum, noChangeRequest };
  std::optional<PhotoObjectPlaceholder> placeholder;
  auto saveInBlock = [&](const std::optional<PhotoAssetCollection>& existing) {
    Outcome outcome = Outcome::noVideo;
    performChangesAndWait([&](PhotoChangeRequests& requests) {
      std::shared_ptr<PhotoAssetCollectionChangeRequest> change;
      if (existing) {
        // An album that went away after it was found: nothing is requested.
        change = requests.changeRequestForAssetCollection(*existing);
        if (!change) {
          outcome = Outcome::noChangeRequest;
          return;
        }
      }
      auto request = requests.creationRequestForAssetFromVideo(at);
      if (!request) return;
      request->setCreationDate(currentDate());
      if (originalFilename) request->setOriginalFilename(*originalFilename);
      auto made = request->placeholderForCreatedAsset();
      if (!made) return;
      if (!existing) {
        // Requested once the file is known to be a video: a file that is none makes no album.
        auto album = requests.creationRequestForAssetCollection(toCollectionWithName);
        auto albumPlaceholder = album ? album->placeholderForCreatedAssetCollection() : std::nullopt;
        if (!albumPlaceholder) {
          outcome = Outcome::noAlbum;
          return;
        }
        change = requests.changeRequestForAssetCollection({albumPlaceholder->localIdentifier(), toCollectionWithName});
        if (!change) {
          outcome = Outcome::noChangeRequest;
          return;
        }
      }
      // Written down before the block is applied: a recovery looks the asset up by it.
      if (assetRequested) assetRequested(made->localIdentifier());
      change->addAssets({*made});
      placeholder = made;
      outcome = Outcome::saved;
    });
    return outcome;
  };

  auto found = sharedPhotoLibrary()->fetchAssetCollectionsWithTitle(toCollectionWithName);
  Outcome outcome = Outcome::noChangeRequest;
  if (!found.empty()) outcome = saveInBlock(found.front());
  // No album of the title, or the one found went away: the block makes one.
  if (outcome == Outcome::noChangeRequest) outcome = saveInBlock(std::nullopt);
  switch (outcome) {
    case Outcome::saved:
      break;
    case Outcome::noVideo:
      throw noAssetError(at);
    case Outcome::noAlbum:
      throw PhotoLibraryError("Failed to create album");
    case Outcome::noChangeRequest:
      throw PhotoLibraryError("No change request for album");
  }
  return placeholder->localIdentifier();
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
