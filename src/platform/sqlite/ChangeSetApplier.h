// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Photos.h"
#include "platform/ThreadAnnotations.h"
#include "platform/sqlite/AlbumFiler.h"
#include "platform/sqlite/LibraryDatabase.h"
#include "platform/sqlite/PhotoChangeSet.h"

namespace nuvrel {

// Applies what a change block recorded, in one transaction: BEGIN IMMEDIATE, each new asset
// that joins no album in the block put in place in Assets to wait for one (hard link or copy,
// flushed to disk), the rows, each asset that joins an album filed in the album's folder
// (AlbumFiler: a new asset straight from its video), COMMIT; then the waiting files of assets
// filed now go. On a failure the rows are rolled back and the files removed, so that no
// committed row lacks its file.
//
// A request to make an album is applied, under the write lock, to an album of that title that
// another connection committed after this one last looked the title up and found none, if
// there is one; albums this object made are never taken for such an album.
class ChangeSetApplier {
 public:
  // `abortAtStep` is a test-only crash hook: with k, apply() calls abort() at the k-th step of
  // this object's blocks, counting from 1 across them. The steps of a block: after BEGIN, after
  // each file placed in Assets, after each file placed in an album folder, after the rows,
  // before COMMIT, after COMMIT.
  ChangeSetApplier(LibraryDatabase& database, std::optional<int> abortAtStep);

  // Opens the library when it is not open; an empty set changes nothing.
  ErrorRef apply(const PhotoChangeSet& changes) EXCLUDES(database_.mutex());

 private:
  class Steps;

  // What a change block's transaction did, for after its COMMIT (or its rollback).
  struct Applied {
    std::vector<std::string> placed;  // asset files put in place in Assets
    AlbumFiler::Filed filed;          // files put in album folders
    std::vector<std::string> madeAlbums;
    // Album placeholders to settle on the album that another connection made meanwhile.
    std::vector<std::pair<PhotoObjectPlaceholder, std::string>> settled;
  };

  ErrorRef applyInTransaction(const PhotoChangeSet& changes) REQUIRES(database_.mutex());
  ErrorRef placeAndInsert(const PhotoChangeSet& changes, Applied& applied, Steps& steps)
      REQUIRES(database_.mutex());
  std::optional<std::pair<int64_t, std::string>> albumMadeMeanwhile(const PhotoChangeSet::Album& album,
                                                                   const std::set<std::string>& taken)
      REQUIRES(database_.mutex());

  LibraryDatabase& database_;
  const std::optional<int> abortAtStep_;
  // The albums this object has made.
  std::set<std::string> albumsMadeHere_ GUARDED_BY(database_.mutex());
  int stepsTaken_ GUARDED_BY(database_.mutex()) = 0;
};

}  // namespace nuvrel
