// SPDX-License-Identifier: MIT
#include "media/SimpleMediaSaver.h"

#include <chrono>
#include <map>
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

namespace {

// One save's change block and what it found, kept until the block has been applied.
class SaveBlock {
 public:
  enum class Outcome { saved, noVideo, noAlbum, noChangeRequest };

  // `existing`: the album found by its title; none: the block makes one.
  SaveBlock(const SimpleMediaSaver::VideoSave& save, std::optional<PhotoAssetCollection> existing)
      : save_(save), existing_(std::move(existing)) {}

  bool intoExistingAlbum() const { return existing_.has_value(); }
  Outcome outcome() const { return outcome_; }

  PhotoChangeBlock block() {
    return [this](PhotoChangeRequests& requests) { record(requests); };
  }

  // The asset's identifier, or throws what the save ended with.
  std::string result(const ErrorRef& applyError) const {
    if (applyError) throw PlatformError(applyError);
    switch (outcome_) {
      case Outcome::saved:
        break;
      case Outcome::noVideo:
        throw noAssetError(save_.at);
      case Outcome::noAlbum:
        throw PhotoLibraryError("Failed to create album");
      case Outcome::noChangeRequest:
        throw PhotoLibraryError("No change request for album");
    }
    return placeholder_->localIdentifier();
  }

 private:
  void record(PhotoChangeRequests& requests) {
    outcome_ = Outcome::noVideo;
    placeholder_.reset();
    std::shared_ptr<PhotoAssetCollectionChangeRequest> change;
    if (existing_) {
      // An album that went away after it was found: nothing is requested.
      change = requests.changeRequestForAssetCollection(*existing_);
      if (!change) {
        outcome_ = Outcome::noChangeRequest;
        return;
      }
    }
    auto request = requests.creationRequestForAssetFromVideo(save_.at);
    if (!request) return;
    request->setCreationDate(currentDate());
    if (save_.originalFilename) request->setOriginalFilename(*save_.originalFilename);
    auto made = request->placeholderForCreatedAsset();
    if (!made) return;
    if (!existing_) {
      // Requested once the file is known to be a video: a file that is none makes no album.
      auto album = requests.creationRequestForAssetCollection(save_.toCollectionWithName);
      auto albumPlaceholder = album ? album->placeholderForCreatedAssetCollection() : std::nullopt;
      if (!albumPlaceholder) {
        outcome_ = Outcome::noAlbum;
        return;
      }
      change = requests.changeRequestForAssetCollection(
          {albumPlaceholder->localIdentifier(), save_.toCollectionWithName});
      if (!change) {
        outcome_ = Outcome::noChangeRequest;
        return;
      }
    }
    // Written down before the block is applied: a recovery looks the asset up by it.
    if (save_.assetRequested) save_.assetRequested(made->localIdentifier());
    change->addAssets({*made});
    placeholder_ = made;
    outcome_ = Outcome::saved;
  }

  const SimpleMediaSaver::VideoSave& save_;
  const std::optional<PhotoAssetCollection> existing_;
  Outcome outcome_ = Outcome::noVideo;
  std::optional<PhotoObjectPlaceholder> placeholder_;
};

// Whether the block must be done again, making the album: the one found went away.
bool albumWentAway(const SaveBlock& save, const ErrorRef& applyError) {
  return !applyError && save.intoExistingAlbum() && save.outcome() == SaveBlock::Outcome::noChangeRequest;
}

std::optional<PhotoAssetCollection> albumTitled(const std::string& title) {
  auto found = sharedPhotoLibrary()->fetchAssetCollectionsWithTitle(title);
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace

std::string SimpleMediaSaver::saveVideo(const URL& at, const std::string& toCollectionWithName,
                                        const std::optional<std::string>& originalFilename,
                                        const std::function<void(const std::string&)>& assetRequested) {
  // One block, which makes the album too when no album has the title: the asset, its file, the
  // album and the membership are applied together or not at all, so a save that fails leaves
  // nothing in the library (no video in no album, no album without its video).
  const VideoSave save{at, toCollectionWithName, originalFilename, assetRequested};
  SaveBlock first(save, albumTitled(toCollectionWithName));
  ErrorRef error = sharedPhotoLibrary()->performChangesAndWait(first.block());
  if (!albumWentAway(first, error)) return first.result(error);
  // No album of the title, or the one found went away: the block makes one.
  SaveBlock again(save, std::nullopt);
  error = sharedPhotoLibrary()->performChangesAndWait(again.block());
  return again.result(error);
}

std::vector<SimpleMediaSaver::VideoSaved> SimpleMediaSaver::saveVideos(const std::vector<VideoSave>& saves,
                                                                       const std::function<void()>& recorded) {
  std::vector<VideoSaved> outcomes(saves.size());
  std::vector<SaveBlock> blocks;
  blocks.reserve(saves.size());
  std::map<std::string, std::optional<PhotoAssetCollection>> albums;  // by title, looked up once
  for (const auto& save : saves) {
    auto album = albums.find(save.toCollectionWithName);
    if (album == albums.end()) {
      album = albums.emplace(save.toCollectionWithName, albumTitled(save.toCollectionWithName)).first;
    }
    blocks.emplace_back(save, album->second);
  }
  std::vector<PhotoChangeBlock> changeBlocks;
  for (auto& block : blocks) changeBlocks.push_back(block.block());
  const std::vector<ErrorRef> errors = sharedPhotoLibrary()->performChangeGroupAndWait(changeBlocks, recorded);
  for (size_t i = 0; i < saves.size(); ++i) {
    try {
      if (albumWentAway(blocks[i], errors[i])) {
        SaveBlock again(saves[i], std::nullopt);
        ErrorRef error = sharedPhotoLibrary()->performChangesAndWait([&](PhotoChangeRequests& requests) {
          again.block()(requests);
          if (recorded) recorded();
        });
        outcomes[i].localIdentifier = again.result(error);
      } else {
        outcomes[i].localIdentifier = blocks[i].result(errors[i]);
      }
    } catch (...) {
      outcomes[i].error = std::current_exception();
    }
  }
  return outcomes;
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
