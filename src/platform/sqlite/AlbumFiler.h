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
  struct Filed {
    std::vector<std::string> placed;        // paths put in album folders
    std::vector<std::string> waitingFiles;  // names in Assets to remove once the rows commit
    std::vector<std::string> madeFolders;   // folders made for them, parents first
  };

  // A new asset of the block that joins its first album in the same block: its video goes
  // straight into the album folder, with no waiting file in Assets.
  struct Arriving {
    std::string source;        // the video given to the creation request
    std::string originalName;  // the name it is filed under
  };

  AlbumFiler(SQLiteConnection& connection, const AssetStore& store, const VideosFolder& videos,
             const PlacementJournal& journal);

  // `membershipId` is the new row of album_assets joining `albumId` and `assetId`; `arriving`,
  // when given, is that asset's video (its row already says layout 2). Throws
  // SQLiteConnection::Failure.
  ErrorRef file(int64_t membershipId, int64_t albumId, int64_t assetId, Filed& filed, Arriving* arriving = nullptr);

 private:
  // The album's folder name, chosen (and stored in its row) when it has none that can hold it.
  std::string folderNameOf(int64_t albumId);
  // The variant number to try first for `fileName` in the album's folder (`folders`: its
  // spellings): one past the variants that rows hold there.
  int64_t firstVariantFor(const std::vector<std::string>& folders, const std::string& fileName);
  std::string sourceOf(int64_t assetId, int64_t& layout, std::string& waitingName, std::string& originalName);

  SQLiteConnection& connection_;
  const AssetStore& store_;
  const VideosFolder& videos_;
  const PlacementJournal& journal_;
};

}  // namespace nuvrel
