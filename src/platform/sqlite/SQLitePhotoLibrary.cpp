// SPDX-License-Identifier: MIT
#include "platform/sqlite/SQLitePhotoLibrary.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/posix/XDGDirectories.h"
#include "platform/sqlite/ChangeSetApplier.h"
#include "platform/sqlite/LibraryAdministration.h"
#include "platform/sqlite/LibraryDatabase.h"
#include "platform/sqlite/LibraryError.h"
#include "platform/sqlite/LibraryPermissions.h"
#include "platform/sqlite/LibraryReader.h"
#include "platform/sqlite/PhotoChangeSession.h"

namespace nuvrel {
namespace {

// Presents the photo library as one object that forwards to parts sharing one database: fetches go
// to the reader, changes to the applier, permission questions to the permissions and maintenance
// to the administration. A change takes two phases: the block first runs against a
// PhotoChangeSession that only records its requests, then the applier carries out the recorded
// set. A flag kept per thread refuses a change block started inside another one. The parts live in
// a shared Impl, so that a permission request still running on its own thread can outlive the
// library object.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

// The parts share the database, and with it its mutex.
struct SQLitePhotoLibrary::Impl {
  // `opts` is moved from first, so the other initialisers read the `options` member instead.
  explicit Impl(Options opts)
      : options(std::move(opts)),
        database(options.folder, options.busyTimeout, {options.videosFolder, options.replaceVideosFolder}),
        reader(database),
        applier(database, options.abortAtStep),
        permissions(database, options.bundleId, options.prompt),
        administration(database) {}

  // Members are built in the order declared here: the options come first because the rest read
  // them, and the database precedes the parts that hold on to it. Destruction runs in reverse, so
  // the parts go before the database.
  const Options options;
  LibraryDatabase database;
  LibraryReader reader;
  ChangeSetApplier applier;
  LibraryPermissions permissions;
  LibraryAdministration administration;
};

// A failed opening does not surface here; callers learn of it from openError().
SQLitePhotoLibrary::SQLitePhotoLibrary(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  MutexLock lock(impl_->database.mutex());
  impl_->database.ensureOpen();
}

SQLitePhotoLibrary::~SQLitePhotoLibrary() = default;

ErrorRef SQLitePhotoLibrary::openError() const {
  MutexLock lock(impl_->database.mutex());
  return impl_->database.openError();
}

const std::string& SQLitePhotoLibrary::folder() const { return impl_->options.folder; }

PhotoAuthorizationStatus SQLitePhotoLibrary::authorizationStatus() {
  // No error is asked for, so a caller of this overload sees only the status; the overload taking
  // a bundle id can report the error too.
  return impl_->permissions.storedStatus(impl_->options.bundleId, nullptr);
}

void SQLitePhotoLibrary::requestAuthorization(std::function<void(PhotoAuthorizationStatus)> handler) {
  // The lambda holds its own reference to the Impl, not `this`, so the library object may be
  // destroyed while the prompt is still waiting.
  auto work = [impl = impl_, handler = std::move(handler)] {
    handler(impl->permissions.decide());
  };
  try {
    // The thread gets a copy of `work`; moving it in would leave nothing to call in the catch
    // below when no thread can be started.
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();  // no thread to be had: answering late on this one beats never answering
  }
}

namespace {

// Set while a change block runs on this thread: a block that performs another block would wait
// for itself.
thread_local bool insideBlock = false;

ErrorRef nestedBlockError() {
  return LibraryError::make(LibraryError::invalidRequest,
                            "A change block cannot be performed from inside another change block");
}

}  // namespace

PhotoChangeSet SQLitePhotoLibrary::recordChanges(const PhotoChangeBlock& block) {
  LibraryReader& reader = impl_->reader;
  // The session looks up albums through the reader while the block runs, so the recorded set
  // carries which albums of a title were known at that time.
  PhotoChangeSession session([&reader](const std::string& id) { return reader.albumExists(id); },
                             [&reader](const std::string& title) { return reader.knownAlbums(title); });
  // Clears the flag on the way out even when the block throws; otherwise this thread would be
  // refused all later changes. It sets false rather than restoring an earlier value, which is
  // right because both callers have checked that the flag was false.
  struct Inside {
    Inside() { insideBlock = true; }
    ~Inside() { insideBlock = false; }
  } inside;
  block(session);
  return session.finish();
}

ErrorRef SQLitePhotoLibrary::performChangesAndWait(const PhotoChangeBlock& block) {
  if (insideBlock) return nestedBlockError();
  // Recording has finished and the flag is cleared again before the applier starts.
  return impl_->applier.apply(recordChanges(block));
}

std::vector<ErrorRef> SQLitePhotoLibrary::performChangeGroupAndWait(const std::vector<PhotoChangeBlock>& blocks,
                                                                    const std::function<void()>& recorded) {
  // One error per block, so results still line up with `blocks`: three blocks give three copies of
  // the error. No block runs and `recorded` is not called.
  if (insideBlock) return std::vector<ErrorRef>(blocks.size(), nestedBlockError());
  std::vector<PhotoChangeSet> group;
  group.reserve(blocks.size());
  // All blocks are recorded before anything is applied, so a later block's look-ups do not find
  // what an earlier one in the group asked for. If a block throws, the exception leaves from here
  // and nothing of the group is applied.
  for (const auto& block : blocks) group.push_back(recordChanges(block));
  // Called after the last block has returned and before the applier starts, so the caller can let
  // go of what only the blocks needed.
  if (recorded) recorded();
  return impl_->applier.applyGroup(group);
}

std::vector<PhotoAssetCollection> SQLitePhotoLibrary::fetchAssetCollectionsWithTitle(const std::string& title) {
  return impl_->reader.fetchAssetCollectionsWithTitle(title);
}

std::vector<PhotoAssetCollection> SQLitePhotoLibrary::fetchAssetCollectionsWithLocalIdentifiers(
    const std::vector<std::string>& identifiers) {
  return impl_->reader.fetchAssetCollectionsWithLocalIdentifiers(identifiers);
}

int64_t SQLitePhotoLibrary::countAssetsInAssetCollection(const PhotoAssetCollection& collection,
                                                         const std::string& localIdentifier) {
  return impl_->reader.countAssetsInAssetCollection(collection, localIdentifier);
}

std::vector<std::string> SQLitePhotoLibrary::fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers) {
  return impl_->reader.fetchAssetsWithLocalIdentifiers(identifiers);
}

PhotoAuthorizationStatus SQLitePhotoLibrary::authorizationStatus(const std::string& bundleId, ErrorRef* error) {
  return impl_->permissions.storedStatus(bundleId, error);
}

ErrorRef SQLitePhotoLibrary::setAuthorizationStatus(const std::string& bundleId, PhotoAuthorizationStatus status) {
  return impl_->permissions.storeStatus(bundleId, status);
}

ErrorRef SQLitePhotoLibrary::listAlbums(std::vector<AlbumInfo>& albums) {
  return impl_->administration.listAlbums(albums);
}

ErrorRef SQLitePhotoLibrary::listAssets(const std::optional<std::string>& albumTitle, std::vector<AssetInfo>& assets) {
  return impl_->administration.listAssets(albumTitle, assets);
}

SQLitePhotoLibrary::IntegrityReport SQLitePhotoLibrary::integrityCheck() { return impl_->administration.integrityCheck(); }

ErrorRef SQLitePhotoLibrary::repair(RepairReport& report) { return impl_->administration.repair(report); }

std::string SQLitePhotoLibrary::videosFolder() {
  // The lock is held until the returned string has been built. Opening is tried again here because
  // the attempt in the constructor may have failed.
  MutexLock lock(impl_->database.mutex());
  impl_->database.ensureOpen();
  return impl_->database.videos().directory();
}

std::string SQLitePhotoLibrary::defaultFolder(const std::optional<std::string>& option) {
  // An empty option counts as not given, and so does an empty environment variable below.
  if (option && !option->empty()) return *option;
  if (std::string library = environment("NUVREL_PHOTO_LIBRARY"); !library.empty()) return library;
  return XDGDirectories::sharedDataHome() + "/nuvrel/PhotoLibrary";
}

std::string SQLitePhotoLibrary::defaultVideosFolder(const std::optional<std::string>& libraryOption,
                                                   const std::optional<std::string>& videosOption) {
  if (videosOption && !videosOption->empty()) return *videosOption;
  // This repeats the first two choices of defaultFolder and has to stay in step with them. With
  // the option "/a/lib" the result is "/a/lib/Videos"; with neither option nor variable set, the
  // shared videos directory is used rather than a folder inside the default library.
  const bool libraryGiven = (libraryOption && !libraryOption->empty()) || !environment("NUVREL_PHOTO_LIBRARY").empty();
  if (libraryGiven) return defaultFolder(libraryOption) + "/Videos";
  return XDGDirectories::sharedVideosDirectory();
}

}  // namespace nuvrel
