// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Photos.h"

namespace nuvrel {

struct PhotoChangeSet;

// The photo library on SQLite: `Library.sqlite` and an `Assets` folder inside one library
// folder, shared by every app of the user and safe to use from several processes at once.
// This object is the library as one app (a bundle id) sees it, over its parts: LibraryDatabase
// (opening, schema, damage, with OrphanFileSweep), LibraryReader, ChangeSetApplier,
// LibraryPermissions and LibraryAdministration.
//
// A change block is one transaction: BEGIN IMMEDIATE, every new asset file put in place (hard
// link or copy, flushed to disk), the rows, COMMIT; on a failure the rows are rolled back and
// the files removed. Files that a crash leaves without a row are swept when a library opens.
// A request to make an album is applied, under the write lock, to an album of that title that
// another process (or library object) committed after this object last looked the title up and
// found none (or, without such a look-up, after the request), if there is one: two apps saving
// into one new album make one album.
class SQLitePhotoLibrary : public PhotoLibrary {
 public:
  // Asks the user whether the app `bundleId` may use the library; may block while it asks.
  using AuthorizationPrompt = std::function<PhotoAuthorizationStatus(const std::string& bundleId)>;

  struct Options {
    std::string folder;    // the library folder, made when missing
    std::string bundleId;  // the app this object serves
    // Where the library files its videos, stored when the library is made (or upgraded from
    // the layout that kept every file in Assets); empty: <folder>/Videos. With
    // `replaceVideosFolder`, a library that stores another one uses this one from now on.
    std::string videosFolder;
    bool replaceVideosFolder = false;
    AuthorizationPrompt prompt;  // none: every request is answered denied
    std::chrono::milliseconds busyTimeout{5000};  // how long to wait for another process
    // Test only: with k, the apply phase of this object's change blocks calls abort() at the
    // k-th step, counting from 1 across the blocks: after BEGIN, after each file placed (in
    // Assets, then in album folders), after the rows, before COMMIT, after COMMIT. Crash tests
    // use it to stop a save anywhere.
    std::optional<int> abortAtStep;
  };

  struct AlbumInfo {
    std::string localIdentifier;
    std::string title;
    int64_t assetCount = 0;
    std::string folder;  // the album's folder in the videos folder; empty until it holds a video
  };

  struct AssetInfo {
    std::string localIdentifier;
    std::vector<std::string> albums;  // titles, in album creation order
    std::string path;                 // the asset's file (the first of its files that is there)
    bool missing = false;             // none of its files is there: the user deleted or moved it
    int64_t bytes = 0;
    double duration = 0;  // seconds
    int64_t width = 0;
    int64_t height = 0;
    std::string creationDate;  // ISO 8601, UTC ("2026-12-18T11:36:54.123Z")
    std::string originalFileName;
  };

  // What `nuvrel check` shows; each entry one plain sentence. Only `problems` make a library
  // unsound: files the user deleted, moved or added are theirs to do.
  struct IntegrityReport {
    std::vector<std::string> problems;  // damage, a file of the library's own at a wrong size
    std::vector<std::string> missing;   // rows whose file is gone
    std::vector<std::string> strays;    // files in the library's folders that are no asset's
    // Videos in no album: what a save that failed or was cut short after making the asset left.
    std::vector<std::string> unfiled;
    bool ok() const { return problems.empty(); }
  };

  struct RepairReport {
    int64_t assetsDropped = 0;       // assets none of whose files is left
    int64_t membershipsDropped = 0;  // album rows whose file in the album folder is gone
  };

  // Opens the library; a failure is kept in openError() and opening is tried again by each
  // later operation (a busy library may free up; a damaged one keeps failing). Never deletes,
  // truncates or rebuilds an existing library.
  explicit SQLitePhotoLibrary(Options options);
  ~SQLitePhotoLibrary() override;
  SQLitePhotoLibrary(const SQLitePhotoLibrary&) = delete;
  SQLitePhotoLibrary& operator=(const SQLitePhotoLibrary&) = delete;

  // Null when the library is open and usable.
  ErrorRef openError() const;
  const std::string& folder() const;

  // PhotoLibrary. A library that cannot be read answers notDetermined, fetches nothing and
  // counts 0; change blocks report its error.
  PhotoAuthorizationStatus authorizationStatus() override;
  // The handler runs once, on a thread of its own, with the stored status; the prompt is asked
  // first (on that thread) when nothing is stored yet, and its answer is stored.
  void requestAuthorization(std::function<void(PhotoAuthorizationStatus)> handler) override;
  ErrorRef performChangesAndWait(const PhotoChangeBlock& block) override;
  // The blocks' changes in one transaction, each in a savepoint of its own (ChangeSetApplier):
  // one placement journal flush, one flush per album folder and one commit for the group.
  std::vector<ErrorRef> performChangeGroupAndWait(const std::vector<PhotoChangeBlock>& blocks,
                                                  const std::function<void()>& recorded = nullptr) override;
  std::vector<PhotoAssetCollection> fetchAssetCollectionsWithTitle(const std::string& title) override;
  std::vector<PhotoAssetCollection> fetchAssetCollectionsWithLocalIdentifiers(
      const std::vector<std::string>& identifiers) override;
  int64_t countAssetsInAssetCollection(const PhotoAssetCollection& collection,
                                       const std::string& localIdentifier) override;
  std::vector<std::string> fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers) override;

  // The permission of any app, for the command line.
  PhotoAuthorizationStatus authorizationStatus(const std::string& bundleId, ErrorRef* error = nullptr);
  ErrorRef setAuthorizationStatus(const std::string& bundleId, PhotoAuthorizationStatus status);

  // Reading, for the command line and tests.
  ErrorRef listAlbums(std::vector<AlbumInfo>& albums);
  // Every asset in creation order, or only those in albums titled exactly `albumTitle`.
  ErrorRef listAssets(const std::optional<std::string>& albumTitle, std::vector<AssetInfo>& assets);
  // SQLite's own check, and rows against files: which assets have lost their files, which
  // files in Assets and in the album folders are no asset's. Holds the write lock while it looks.
  IntegrityReport integrityCheck();
  // Drops the rows whose files are gone (an asset with files left stays, out of the albums whose
  // file is gone). Never touches a file.
  ErrorRef repair(RepairReport& report);
  // The videos folder this library files its assets in.
  std::string videosFolder();

  // The library folder: `option` (from --library) when given, else $NUVREL_PHOTO_LIBRARY, else
  // $XDG_DATA_HOME/nuvrel/PhotoLibrary ($HOME/.local/share when XDG_DATA_HOME is unset); inside
  // a Flatpak sandbox the host's data home instead (XDGDirectories::sharedDataHome).
  static std::string defaultFolder(const std::optional<std::string>& option = std::nullopt);
  // The videos folder for a library: `videosOption` (from --videos-dir) when given, else
  // <library folder>/Videos for a library in a folder the user gave (--library or
  // $NUVREL_PHOTO_LIBRARY), else the user's Videos folder (XDG_VIDEOS_DIR, else ~/Videos; the
  // host's inside a Flatpak sandbox, XDGDirectories::sharedVideosDirectory).
  static std::string defaultVideosFolder(const std::optional<std::string>& libraryOption,
                                         const std::optional<std::string>& videosOption);

  struct Impl;

 private:
  // Runs `block` and yields what it requested.
  PhotoChangeSet recordChanges(const PhotoChangeBlock& block);

  std::shared_ptr<Impl> impl_;
};

}  // namespace nuvrel
