// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/Photos.h"
#include "platform/ThreadAnnotations.h"
#include "platform/sqlite/LibraryDatabase.h"

namespace nuvrel {

// The albums as the PhotoLibrary interface reads them, and as a change block looks them up
// while it records. A library that cannot be read fetches nothing and counts 0.
//
// It also remembers the titles whose last look-up found no album: an album of such a title that
// another connection makes before this one's creation request is applied is used instead of a
// second (see knownAlbums).
class LibraryReader {
 public:
  explicit LibraryReader(LibraryDatabase& database);

  std::vector<PhotoAssetCollection> fetchAssetCollectionsWithTitle(const std::string& title)
      EXCLUDES(database_.mutex());
  std::vector<PhotoAssetCollection> fetchAssetCollectionsWithLocalIdentifiers(
      const std::vector<std::string>& identifiers) EXCLUDES(database_.mutex());
  int64_t countAssetsInAssetCollection(const PhotoAssetCollection& collection, const std::string& localIdentifier)
      EXCLUDES(database_.mutex());
  std::vector<std::string> fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers)
      EXCLUDES(database_.mutex());

  // Whether an album with this local identifier exists.
  bool albumExists(const std::string& localIdentifier) EXCLUDES(database_.mutex());
  // The albums of `title` that this connection has seen: none when its last look-up of the
  // title found none (that look-up is then used up), else those there now.
  std::set<std::string> knownAlbums(const std::string& title) EXCLUDES(database_.mutex());

 private:
  LibraryDatabase& database_;
  std::set<std::string> titlesFoundMissing_ GUARDED_BY(database_.mutex());
};

}  // namespace nuvrel
