// SPDX-License-Identifier: MIT
#include "platform/sqlite/PhotoChangeSession.h"

#include <sys/random.h>

#include <cstdio>
#include <mutex>
#include <random>

#include "platform/FileName.h"

namespace nuvrel {

// Shared by the session and its requests, which the block may keep beyond its end.
struct PhotoChangeSession::State {
  // Guards both fields below. Requests check `open` and write to `changes` under one lock, so
  // finish() cannot take the set between the two steps.
  std::mutex mutex;
  // Goes false once, in finish(), and is not set back.
  bool open = true;
  PhotoChangeSet changes;
};

namespace {

using State = PhotoChangeSession::State;

// Edits its asset through an index, not a pointer, because later requests append to the same
// container and may move its elements. Assets are only appended while the session is open, so the
// index stays right.
class AssetCreationRequest : public PhotoAssetCreationRequest {
 public:
  AssetCreationRequest(std::shared_ptr<State> state, size_t index, std::string localIdentifier)
      : state_(std::move(state)), index_(index), localIdentifier_(std::move(localIdentifier)) {}

  void setCreationDate(std::chrono::system_clock::time_point date) override {
    std::lock_guard lock(state_->mutex);
    // After finish() the set has been moved away and the index may point at nothing, so the check
    // must come before the access.
    if (state_->open) state_->changes.assets[index_].creationDate = date;
  }
  // A refused name leaves the earlier one in place, which at first is the last component of the
  // source path.
  void setOriginalFilename(const std::string& filename) override {
    // A name is recorded, never a path: the stored file's name is made from it.
    if (!isStorableFileName(filename)) return;
    std::lock_guard lock(state_->mutex);
    if (state_->open) state_->changes.assets[index_].originalFileName = filename;
  }
  // Needs no lock: the identifier is this request's own copy and does not change, so it can be
  // read after the block has ended.
  std::optional<PhotoObjectPlaceholder> placeholderForCreatedAsset() override {
    return PhotoObjectPlaceholder{localIdentifier_};
  }

 private:
  std::shared_ptr<State> state_;
  size_t index_;
  std::string localIdentifier_;
};

// Only hands out the placeholder; the title and the known albums were recorded when the request
// was made.
class AlbumCreationRequest : public PhotoAssetCollectionCreationRequest {
 public:
  explicit AlbumCreationRequest(PhotoObjectPlaceholder placeholder) : placeholder_(std::move(placeholder)) {}
  std::optional<PhotoObjectPlaceholder> placeholderForCreatedAssetCollection() override { return placeholder_; }

 private:
  PhotoObjectPlaceholder placeholder_;
};

class AlbumChangeRequest : public PhotoAssetCollectionChangeRequest {
 public:
  AlbumChangeRequest(std::shared_ptr<State> state, std::string albumIdentifier)
      : state_(std::move(state)), albumIdentifier_(std::move(albumIdentifier)) {}

  // Each call records a membership of its own, in call order. The identifiers are not looked up
  // here.
  void addAssets(const std::vector<PhotoObjectPlaceholder>& assets) override {
    std::lock_guard lock(state_->mutex);
    if (!state_->open) return;
    PhotoChangeSet::Membership membership{albumIdentifier_, {}};
    for (const auto& asset : assets) membership.assetIdentifiers.push_back(asset.localIdentifier());
    state_->changes.memberships.push_back(std::move(membership));
  }

 private:
  std::shared_ptr<State> state_;
  std::string albumIdentifier_;
};

// "/videos/a.mp4" gives "a.mp4", and a path without a slash is returned whole.
std::string lastPathComponent(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

PhotoChangeSession::PhotoChangeSession(AlbumExists albumExists, KnownAlbums knownAlbums)
    : state_(std::make_shared<State>()), albumExists_(std::move(albumExists)), knownAlbums_(std::move(knownAlbums)) {}

std::shared_ptr<PhotoAssetCreationRequest> PhotoChangeSession::creationRequestForAssetFromVideo(const URL& fileURL) {
  if (!fileURL.isFileURL()) return nullptr;
  std::string path = fileURL.path();
  // The probe reads the file now, while the block runs, so that the transaction stays short.
  auto video = VideoProbe::probe(path);
  if (!video) return nullptr;

  PhotoChangeSet::Asset asset;
  asset.uuid = newUUID();
  asset.localIdentifier = asset.uuid + "/L0/001";
  asset.sourcePath = path;
  asset.originalFileName = lastPathComponent(path);
  asset.video = *video;
  asset.creationDate = std::chrono::system_clock::now();
  // Taken only after the probe, so that reading a file does not hold up other requests. The
  // session may have ended meanwhile, hence the check below.
  std::lock_guard lock(state_->mutex);
  if (!state_->open) return nullptr;
  state_->changes.assets.push_back(asset);
  // The index is computed under the same lock as the push_back, or another thread's asset could be
  // the last one.
  return std::make_shared<AssetCreationRequest>(state_, state_->changes.assets.size() - 1, asset.localIdentifier);
}

std::shared_ptr<PhotoAssetCollectionCreationRequest> PhotoChangeSession::creationRequestForAssetCollection(
    const std::string& title) {
  std::string localIdentifier = newUUID() + "/L0/040";
  PhotoObjectPlaceholder placeholder(localIdentifier);
  // Asked before the state's mutex is taken, so the callback does not run under it. The set is a
  // snapshot from the time of the request.
  std::set<std::string> known = knownAlbums_(title);
  std::lock_guard lock(state_->mutex);
  if (!state_->open) return nullptr;
  state_->changes.albums.push_back({localIdentifier, title, placeholder, std::move(known)});
  return std::make_shared<AlbumCreationRequest>(std::move(placeholder));
}

std::shared_ptr<PhotoAssetCollectionChangeRequest> PhotoChangeSession::changeRequestForAssetCollection(
    const PhotoAssetCollection& collection) {
  // An album requested in this same block is not in the library yet, so the recorded ones are
  // searched first; otherwise a block could not create an album and add to it.
  bool requestedHere = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->open) return nullptr;
    for (const auto& album : state_->changes.albums) {
      requestedHere = requestedHere || album.localIdentifier == collection.localIdentifier;
    }
  }
  // The state's mutex is free again here, so the library look-up does not run under it.
  if (!requestedHere && !albumExists_(collection.localIdentifier)) return nullptr;
  return std::make_shared<AlbumChangeRequest>(state_, collection.localIdentifier);
}

// Closes the session and moves the set out under one lock: a request's change is either in the
// result or dropped.
PhotoChangeSet PhotoChangeSession::finish() {
  std::lock_guard lock(state_->mutex);
  state_->open = false;
  return std::move(state_->changes);
}

std::string PhotoChangeSession::newUUID() {
  unsigned char bytes[16];
  // A failed or short read counts as no result, and all 16 bytes are then drawn from the fallback.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  // 0xAB becomes 0x0B and then 0x4B, so the third group starts with 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // 0xFF becomes 0x3F and then 0xBF; the fourth group starts with 8, 9, A or B.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the ending null make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace nuvrel
