// SPDX-License-Identifier: MIT
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Photos.h"
#include "platform/URL.h"

namespace nuvrel {

// Saves video files into albums of the current platform's photo library. Every operation is
// synchronous: it returns once the library has applied its last change block. Failures are
// thrown: a `PhotoLibraryError`, or a `PlatformError` carrying the library's own error.
class SimpleMediaSaver {
 public:
  SimpleMediaSaver() = delete;

  // Makes a video asset from the file and files it in the album of that title (made when
  // missing); yields the asset's local identifier. One change block makes the asset, its
  // membership and, when no album has the title, the album, so that a save that fails changes
  // nothing in the library (a second block, making the album, follows only when the album found
  // went away before the first). `originalFilename`, when given, is the name the asset records
  // in place of the file's own (which may be a numbered variant). `assetRequested`, when given,
  // is told the asset's identifier inside the block that makes it, before that block is applied:
  // whoever writes it down there can later look it up to learn whether the asset was made,
  // whatever instant the process ended at. It runs once per block that requests an asset.
  static std::string saveVideo(const URL& at, const std::string& toCollectionWithName,
                               const std::optional<std::string>& originalFilename = std::nullopt,
                               const std::function<void(const std::string&)>& assetRequested = nullptr);
  // One save of saveVideos: saveVideo's arguments.
  struct VideoSave {
    URL at;
    std::string toCollectionWithName;
    std::optional<std::string> originalFilename;
    std::function<void(const std::string&)> assetRequested;
  };
  // What became of one save of saveVideos: the asset's local identifier, or what saveVideo
  // would have thrown.
  struct VideoSaved {
    std::string localIdentifier;
    std::exception_ptr error;
  };
  // The saves of saveVideo, each one change block as there, performed as one group
  // (PhotoLibrary::performChangeGroupAndWait): the library may share their flushes and their
  // commit, and each save still succeeds or fails alone. A save whose album went away after it
  // was found is done again alone, making the album. Yields each save's outcome, in the order
  // given. `recorded`, when given, runs after the blocks have told their assets (assetRequested)
  // and before any is applied (see PhotoLibrary::performChangeGroupAndWait).
  static std::vector<VideoSaved> saveVideos(const std::vector<VideoSave>& saves,
                                            const std::function<void()>& recorded = nullptr);
  // Files the asset `localIdentifier`, made before, in the album of that title (made when
  // missing), unless it is there already.
  static void addToAlbum(const std::string& localIdentifier, const std::string& toCollectionWithName);
  // The first album titled exactly `withName`, made when there is none.
  static PhotoAssetCollection getCollection(const std::string& withName);
  // Whether the album titled `inCollectionWithName` (made when missing) holds the asset whose
  // local identifier is `withName`. False when the album cannot be had.
  static bool checkIfFileExistsInAlbum(const std::string& withName, const std::string& inCollectionWithName);
};

}  // namespace nuvrel
