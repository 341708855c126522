// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/sqlite/AssetStore.h"
#include "platform/sqlite/PlacementJournal.h"
#include "platform/sqlite/SQLiteConnection.h"
#include "platform/sqlite/VideosFolder.h"

namespace nuvrel {

// Files an asset that joins an album in the album's folder, inside the change block's write
// transaction: gives the album its folder name (once, unique among the albums, and again only
// when something of the user's other than a folder has taken its place), puts the
// asset's file there (from the video a new asset of the block arrives with, else from its
// waiting file in Assets, else from one of its files in other albums), and records the path in
// the album row. An asset none of whose files is left joins
// the album without a file: the user's deletions never make a save fail.
class AlbumFiler {
 public:
  // An arriving video whose name in its album folder is chosen and recorded in its row, but
  // whose link is yet to be made: the links of a group of saves are made together, after one
  // flush of the placement journal that names them all (linkPending).
  struct PendingLink {
    std::string source;
    std::string folderName;
    std::string fileName;  // the name wanted, of which `path` holds the first free variant
    std::string path;
    int64_t membershipId = 0;
  };

  struct Filed {
    std::vector<std::string> placed;        // paths put in album folders
    std::vector<std::string> waitingFiles;  // names in Assets to remove once the rows commit
    std::vector<std::string> madeFolders;   // folders made for them, parents first
    std::vector<PendingLink> pending;       // with deferred links: what linkPending is to place
  };

  // A new asset of the block that joins its first album in the same block: its video goes
  // straight into the album folder, with no waiting file in Assets.
  struct Arriving {
    std::string source;        // the video given to the creation request
    std::string originalName;  // the name it is filed under
  };

  // With `deferLinks`, an arriving video is not placed by file() but added to `Filed::pending`.
  AlbumFiler(SQLiteConnection& connection, const AssetStore& store, const VideosFolder& videos,
             const PlacementJournal& journal, bool deferLinks = false);

  // `membershipId` is the new row of album_assets joining `albumId` and `assetId`; `arriving`,
  // when given, is that asset's video (its row already says layout 2). Throws
  // SQLiteConnection::Failure.
  ErrorRef file(int64_t membershipId, int64_t albumId, int64_t assetId, Filed& filed, Arriving* arriving = nullptr);

  // Places the pending link `link`, which placement journal entries written and flushed by the
  // caller name, into `filed.placed`; the caller flushes its folder. A name taken since it was
  // chosen, or a folder where no link can be made, places the file anew as file() does (its
  // own journal entry, another name or a copy, its folder flushed). Throws
  // SQLiteConnection::Failure.
  ErrorRef linkPending(const PendingLink& link, Filed& filed);

 private:
  // The album's folder name, chosen (and stored in its row) when it has none that can hold it.
  std::string folderNameOf(int64_t albumId);
  // The variant number to try first for `fileName` in the album's folder (`folders`: its
  // spellings): one past the variants that rows hold there.
  int64_t firstVariantFor(const std::vector<std::string>& folders, const std::string& fileName);
  std::string sourceOf(int64_t assetId, int64_t& layout, std::string& waitingName, std::string& originalName);
  // The names rows hold in the album folder `folderName`, for the choice of a file's name.
  VideosFolder::NameChoice nameChoiceFor(const std::string& folderName, const std::string& fileName);
  // Places `source` into the album folder now and records its path in the membership row.
  ErrorRef placeNow(const std::string& source, const std::string& folderName, const std::string& fileName,
                    VideosFolder::Permissions permissions, int64_t membershipId, Filed& filed);

  SQLiteConnection& connection_;
  const AssetStore& store_;
  const VideosFolder& videos_;
  const PlacementJournal& journal_;
  const bool deferLinks_;
};

}  // namespace nuvrel
