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
#include "platform/sqlite/SQLiteTransaction.h"

namespace nuvrel {

// Applies what change blocks recorded, in one transaction: BEGIN IMMEDIATE; for each block, in
// a savepoint of its own, its rows, each new asset that joins no album in the block put in place
// in Assets to wait for one (hard link or copy, flushed to disk), and the name each asset that
// joins an album takes in the album's folder (AlbumFiler); then, for every block, the placement
// journal's entries written with one flush, the links made (each flushed), each album folder
// flushed once; COMMIT; then the waiting files of assets filed now go. A block whose rows fail
// is rolled back to its savepoint and fails alone; a block whose file cannot be placed is left
// out and the others are applied again without it. On a failure the rows are rolled back and
// the files removed, so that no committed row lacks its file.
//
// A request to make an album is applied, under the write lock, to an album of that title that
// another connection committed after this one last looked the title up and found none, if
// there is one; albums this object made are never taken for such an album.
class ChangeSetApplier {
 public:
  // `abortAtStep` is a test-only crash hook: with k, apply() calls abort() at the k-th step of
  // this object's transactions, counting from 1 across them. The steps of a transaction: after
  // BEGIN; for each block, after each file it places in Assets or (a file that cannot wait for
  // the group's links) in an album folder, and after its rows; after each file linked into an
  // album folder; before COMMIT; after COMMIT.
  ChangeSetApplier(LibraryDatabase& database, std::optional<int> abortAtStep);

  // Opens the library when it is not open; an empty set changes nothing.
  ErrorRef apply(const PhotoChangeSet& changes) EXCLUDES(database_.mutex());
  // Applies the sets in one transaction, as above: the error of each (null when applied), in
  // the order given.
  std::vector<ErrorRef> applyGroup(const std::vector<PhotoChangeSet>& group) EXCLUDES(database_.mutex());

 private:
  class Steps;

  // What a change block's rows and files did, for after its COMMIT (or its rollback).
  struct Applied {
    std::vector<std::string> placed;  // asset files put in place in Assets
    AlbumFiler::Filed filed;          // files put (or to be linked) in album folders
    std::vector<std::string> madeAlbums;
    // Album placeholders to settle on the album that another connection made meanwhile.
    std::vector<std::pair<PhotoObjectPlaceholder, std::string>> settled;
  };

  // Rows and row ids of one block, while it is applied.
  struct BlockRows;

  // One try at the group's transaction over the blocks still `active`: sets `errors` of the
  // blocks that failed. True when a block's file could not be placed: it is left out (no
  // longer active) and the rest must be tried again.
  bool tryGroup(const std::vector<PhotoChangeSet>& group, std::vector<bool>& active, std::vector<ErrorRef>& errors)
      REQUIRES(database_.mutex());
  // The rows of every active block, each in its savepoint: a block whose rows fail is no longer
  // active. Yields the error that ended the whole transaction, if one did.
  ErrorRef applyRowsOfBlocks(const std::vector<PhotoChangeSet>& group, std::vector<bool>& active,
                             std::vector<ErrorRef>& errors, std::vector<Applied>& applied, Steps& steps)
      REQUIRES(database_.mutex());
  // Commits the group and settles what its blocks made; on a failure, its error (the rows rolled
  // back and the files removed, unless the commit may have reached the disk).
  ErrorRef commitGroup(SQLiteTransaction& transaction, const std::vector<Applied>& applied,
                       const std::vector<bool>& active, Steps& steps) REQUIRES(database_.mutex());
  // A block's rows in its own savepoint: rolled back to it on a failure.
  // `transactionLost` is set when the failure ended the whole transaction.
  ErrorRef applyBlockRows(const PhotoChangeSet& changes, Applied& applied, Steps& steps, bool& transactionLost)
      REQUIRES(database_.mutex());
  ErrorRef placeWaitingFiles(const PhotoChangeSet& changes, const std::set<std::string>& joining,
                             std::vector<std::string>& names, std::vector<int64_t>& sizes, Applied& applied,
                             Steps& steps) REQUIRES(database_.mutex());
  void insertAlbums(const PhotoChangeSet& changes, BlockRows& rows, Applied& applied) REQUIRES(database_.mutex());
  void insertAssets(const PhotoChangeSet& changes, const std::set<std::string>& joining,
                    const std::vector<std::string>& names, const std::vector<int64_t>& sizes, BlockRows& rows)
      REQUIRES(database_.mutex());
  ErrorRef fileMemberships(const PhotoChangeSet& changes, BlockRows& rows, Applied& applied, Steps& steps)
      REQUIRES(database_.mutex());
  // Links every pending file of the active blocks after one journal flush, then flushes their
  // folders. On a failure, yields the block it belongs to (every active one when it is the
  // journal's) and its error.
  std::optional<std::pair<std::vector<size_t>, ErrorRef>> linkPendingFiles(std::vector<Applied>& applied,
                                                                           const std::vector<bool>& active,
                                                                           Steps& steps) REQUIRES(database_.mutex());
  // Removes what a block placed, once its rows are rolled back.
  void removeFiles(const Applied& applied) REQUIRES(database_.mutex());
  // The same for every active block, and the placement journal cleared when any had placed one.
  void removeActiveFiles(const std::vector<Applied>& applied, const std::vector<bool>& active)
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
