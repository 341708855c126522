// SPDX-License-Identifier: MIT
#include "fakes/FakePhotoLibrary.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <cstdio>

namespace nuvrel {
namespace {


// An in-memory photo library that tests can tell to refuse, fail or hide single steps.
// performChangesAndWait() gives the change block a Recorder, whose request objects merely collect
// assets, albums and additions. Once the block has returned, apply() writes them into the library,
// unless a failure was set for that block. The fetch methods read what has been applied. Settings,
// contents and counters share one mutex that is not recursive, so code holding it must not call
// nextIdentifier() or another method that locks.
class FakeAssetCreationRequest : public PhotoAssetCreationRequest {
 public:
  FakeAssetCreationRequest(FakePhotoLibrary::Asset asset, bool givesPlaceholder)
      : asset_(std::move(asset)), givesPlaceholder_(givesPlaceholder) {}
  void setCreationDate(std::chrono::system_clock::time_point date) override { asset_.creationDate = date; }
  void setOriginalFilename(const std::string& filename) override { asset_.fileName = filename; }
  // The identifier is drawn when the request is made, so a block can add the asset to an album
  // before the library holds it.
  std::optional<PhotoObjectPlaceholder> placeholderForCreatedAsset() override {
    if (!givesPlaceholder_) return std::nullopt;
    return PhotoObjectPlaceholder{asset_.localIdentifier};
  }
  const FakePhotoLibrary::Asset& asset() const { return asset_; }
  bool givesPlaceholder() const { return givesPlaceholder_; }

 private:
  FakePhotoLibrary::Asset asset_;
  bool givesPlaceholder_;
};

// Works like the asset request: without a placeholder the block gets no identifier, and apply()
// makes no album.
class FakeAlbumCreationRequest : public PhotoAssetCollectionCreationRequest {
 public:
  FakeAlbumCreationRequest(FakePhotoLibrary::Album album, bool givesPlaceholder)
      : album_(std::move(album)), givesPlaceholder_(givesPlaceholder) {}
  std::optional<PhotoObjectPlaceholder> placeholderForCreatedAssetCollection() override {
    if (!givesPlaceholder_) return std::nullopt;
    return PhotoObjectPlaceholder{album_.localIdentifier};
  }
  const FakePhotoLibrary::Album& album() const { return album_; }
  bool givesPlaceholder() const { return givesPlaceholder_; }

 private:
  FakePhotoLibrary::Album album_;
  bool givesPlaceholder_;
};

// Notes identifiers without checking them. apply() looks for the album and the assets later and
// passes over those it does not find.
class FakeAlbumChangeRequest : public PhotoAssetCollectionChangeRequest {
 public:
  explicit FakeAlbumChangeRequest(std::string albumIdentifier) : albumIdentifier_(std::move(albumIdentifier)) {}
  void addAssets(const std::vector<PhotoObjectPlaceholder>& assets) override {
    for (const auto& asset : assets) added_.push_back(asset.localIdentifier());
  }
  const std::string& albumIdentifier() const { return albumIdentifier_; }
  const std::vector<std::string>& added() const { return added_; }

 private:
  std::string albumIdentifier_;
  std::vector<std::string> added_;
};

// Gives nothing for a missing path, a folder or a file that cannot be opened. An empty file gives
// an empty string, which still counts as read.
std::optional<std::string> readFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Records the requests of one change block; the library applies them after the block returns.
class FakePhotoLibrary::Recorder : public PhotoChangeRequests {
 public:
  explicit Recorder(FakePhotoLibrary& library) : library_(library) {}

  // Returns null if the setting says so, if the URL is not a file URL or if the file cannot be
  // read. The contents are read at once, so the file may change or go away before apply().
  std::shared_ptr<PhotoAssetCreationRequest> creationRequestForAssetFromVideo(const URL& fileURL) override {
    bool gives, givesPlaceholder;
    {
      // The settings are copied in a short lock of their own, because nextIdentifier() below takes
      // the same mutex.
      std::lock_guard<std::mutex> lock(library_.mutex_);
      gives = library_.givesCreationRequest_;
      givesPlaceholder = library_.givesAssetPlaceholder_;
    }
    if (!gives || !fileURL.isFileURL()) return nullptr;
    auto contents = readFile(fileURL.path());
    if (!contents) return nullptr;
    // The last part of the path serves as the file name until setOriginalFilename() replaces it.
    Asset asset{library_.nextIdentifier("/L0/001"), std::filesystem::path(fileURL.path()).filename().string(),
                std::move(*contents), {}};
    auto request = std::make_shared<FakeAssetCreationRequest>(std::move(asset), givesPlaceholder);
    assets_.push_back(request);
    return request;
  }

  // The title is not compared with existing albums, so two albums may share one.
  std::shared_ptr<PhotoAssetCollectionCreationRequest> creationRequestForAssetCollection(
      const std::string& title) override {
    bool gives, givesPlaceholder;
    {
      std::lock_guard<std::mutex> lock(library_.mutex_);
      gives = library_.givesAlbumCreationRequest_;
      givesPlaceholder = library_.givesAlbumPlaceholder_;
    }
    if (!gives) return nullptr;
    Album album{library_.nextIdentifier("/L0/040"), title, {}};
    auto request = std::make_shared<FakeAlbumCreationRequest>(std::move(album), givesPlaceholder);
    albums_.push_back(request);
    return request;
  }

  // The collection is not looked up here. If its identifier fits no album, apply() finds nothing
  // to add to.
  std::shared_ptr<PhotoAssetCollectionChangeRequest> changeRequestForAssetCollection(
      const PhotoAssetCollection& collection) override {
    {
      std::lock_guard<std::mutex> lock(library_.mutex_);
      if (!library_.givesAlbumChangeRequest_) return nullptr;
    }
    auto request = std::make_shared<FakeAlbumChangeRequest>(collection.localIdentifier);
    changes_.push_back(request);
    return request;
  }

  // Under the library's lock. A request that gave no placeholder makes nothing.
  void apply() {
    // Assets and albums go in before the additions, so one block can create both and put the asset
    // into the new album.
    for (const auto& request : assets_) {
      if (request->givesPlaceholder()) library_.assets_.push_back(request->asset());
    }
    for (const auto& request : albums_) {
      if (!request->givesPlaceholder()) continue;
      library_.albums_.push_back(request->album());
      // A hidden album is stored like the others and found by title, but the search by identifier
      // passes over it.
      if (!library_.findsCreatedAlbums_) library_.hiddenAlbums_.insert(request->album().localIdentifier);
    }
    for (const auto& change : changes_) {
      for (auto& album : library_.albums_) {
        if (album.localIdentifier != change->albumIdentifier()) continue;
        for (const auto& id : change->added()) {
          bool known = std::any_of(library_.assets_.begin(), library_.assets_.end(),
                                   [&](const Asset& asset) { return asset.localIdentifier == id; });
          // Repeats are kept: an asset added twice is listed twice, and
          // countAssetsInAssetCollection() then returns 2.
          if (known) album.assetIdentifiers.push_back(id);
        }
      }
    }
  }

 private:
  FakePhotoLibrary& library_;
  std::vector<std::shared_ptr<FakeAssetCreationRequest>> assets_;
  std::vector<std::shared_ptr<FakeAlbumCreationRequest>> albums_;
  std::vector<std::shared_ptr<FakeAlbumChangeRequest>> changes_;
};

// The handler threads use this object, so they are waited for before its members go away.
FakePhotoLibrary::~FakePhotoLibrary() { waitForRequestHandlers(); }

// The index is the value changeBlockCount() has just before the block begins. A null error is
// replaced by a default one, because returning null would mean success. If an index is set twice,
// the first error counts.
void FakePhotoLibrary::failChangeBlock(size_t index, ErrorRef error) {
  if (!error) error = makeError(kPhotosErrorDomain, 3300, "The photo library could not apply the changes.");
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.emplace_back(index, std::move(error));
}

void FakePhotoLibrary::setGivesCreationRequest(bool gives) {
  std::lock_guard<std::mutex> lock(mutex_);
  givesCreationRequest_ = gives;
}

void FakePhotoLibrary::setGivesAssetPlaceholder(bool gives) {
  std::lock_guard<std::mutex> lock(mutex_);
  givesAssetPlaceholder_ = gives;
}

void FakePhotoLibrary::setGivesAlbumCreationRequest(bool gives) {
  std::lock_guard<std::mutex> lock(mutex_);
  givesAlbumCreationRequest_ = gives;
}

void FakePhotoLibrary::setGivesAlbumPlaceholder(bool gives) {
  std::lock_guard<std::mutex> lock(mutex_);
  givesAlbumPlaceholder_ = gives;
}

void FakePhotoLibrary::setGivesAlbumChangeRequest(bool gives) {
  std::lock_guard<std::mutex> lock(mutex_);
  givesAlbumChangeRequest_ = gives;
}

void FakePhotoLibrary::setFindsCreatedAlbumsByIdentifier(bool finds) {
  std::lock_guard<std::mutex> lock(mutex_);
  findsCreatedAlbums_ = finds;
}

void FakePhotoLibrary::setAuthorizationStatus(PhotoAuthorizationStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

// Changes nothing at once: the answer becomes the status when a later request is handled. A
// request already made keeps the answer it copied.
void FakePhotoLibrary::setRequestAnswer(PhotoAuthorizationStatus answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = answer;
}

int FakePhotoLibrary::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakePhotoLibrary::waitForRequestHandlers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The threads are taken out under the lock but joined without it. A handler thread needs the
    // mutex to set the status, so joining under the lock could wait forever.
    threads.swap(handlerThreads_);
  }
  for (auto& thread : threads) {
    // The last holder of the library may let go of it on a handler thread.
    if (thread.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
      // program, so this one is detached.
      thread.detach();
    } else {
      thread.join();
    }
  }
}

size_t FakePhotoLibrary::changeBlockCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changeBlocks_;
}

std::vector<FakePhotoLibrary::Asset> FakePhotoLibrary::assets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return assets_;
}

std::vector<FakePhotoLibrary::Album> FakePhotoLibrary::albums() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return albums_;
}

std::optional<FakePhotoLibrary::Album> FakePhotoLibrary::album(const std::string& title) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& album : albums_) {
    if (album.title == title) return album;
  }
  return std::nullopt;
}

std::string FakePhotoLibrary::addAlbum(const std::string& title) {
  // Drawn before the lock is taken, since nextIdentifier() locks the same mutex.
  std::string id = nextIdentifier("/L0/040");
  std::lock_guard<std::mutex> lock(mutex_);
  albums_.push_back(Album{id, title, {}});
  return id;
}

PhotoAuthorizationStatus FakePhotoLibrary::authorizationStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void FakePhotoLibrary::requestAuthorization(std::function<void(PhotoAuthorizationStatus)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_;
  PhotoAuthorizationStatus answer = answer_;
  // The thread is stored while the lock is held, so it cannot set the status before it is on the
  // list that waitForRequestHandlers() empties.
  handlerThreads_.emplace_back([this, answer, handler = std::move(handler)] {
    {
      std::lock_guard<std::mutex> inner(mutex_);
      status_ = answer;
    }
    // Called without the lock, so the handler may use the library, and after the status was set,
    // so authorizationStatus() agrees with the answer.
    handler(answer);
  });
}

ErrorRef FakePhotoLibrary::performChangesAndWait(const PhotoChangeBlock& block) {
  size_t index;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Failing blocks are counted too, so the indexes of later blocks do not shift.
    index = changeBlocks_++;
  }
  Recorder recorder(*this);
  // Runs without the lock because the Recorder's methods take it themselves.
  block(recorder);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [failing, error] : failures_) {
    // The block has run in full by now, but its requests are dropped with the Recorder, so a
    // failed block changes no assets or albums.
    if (failing == index) return error;
  }
  recorder.apply();
  return nullptr;
}

// Hidden albums are included here, unlike in the search by identifier.
std::vector<PhotoAssetCollection> FakePhotoLibrary::fetchAssetCollectionsWithTitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PhotoAssetCollection> found;
  for (const auto& album : albums_) {
    if (album.title == title) found.push_back({album.localIdentifier, album.title});
  }
  return found;
}

// The result follows the library's order, not that of the identifiers, and an identifier given
// twice yields its album once.
std::vector<PhotoAssetCollection> FakePhotoLibrary::fetchAssetCollectionsWithLocalIdentifiers(
    const std::vector<std::string>& identifiers) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PhotoAssetCollection> found;
  for (const auto& album : albums_) {
    if (hiddenAlbums_.count(album.localIdentifier)) continue;
    if (std::find(identifiers.begin(), identifiers.end(), album.localIdentifier) != identifiers.end()) {
      found.push_back({album.localIdentifier, album.title});
    }
  }
  return found;
}

// Returns 0 for an unknown album as well as for an asset that is not in it.
int64_t FakePhotoLibrary::countAssetsInAssetCollection(const PhotoAssetCollection& collection,
                                                       const std::string& localIdentifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& album : albums_) {
    if (album.localIdentifier != collection.localIdentifier) continue;
    return std::count(album.assetIdentifiers.begin(), album.assetIdentifiers.end(), localIdentifier);
  }
  return 0;
}

// Keeps the order of the request and leaves out unknown identifiers. One that is asked for twice
// is returned twice.
std::vector<std::string> FakePhotoLibrary::fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> found;
  for (const auto& identifier : identifiers) {
    if (std::any_of(assets_.begin(), assets_.end(),
                    [&](const Asset& asset) { return asset.localIdentifier == identifier; })) {
      found.push_back(identifier);
    }
  }
  return found;
}

// Assets and albums draw from one counter, so their identifiers differ in the number and not just
// in the suffix. The number fills twelve hexadecimal digits: 26 gives 00000000001a. With the fixed
// 24 characters before it that makes 36, which fits the buffer with its ending zero.
std::string FakePhotoLibrary::nextIdentifier(const char* suffix) {
  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = ++identifierCounter_;
  }
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
  return std::string(uuid) + suffix;
}

}  // namespace nuvrel
