// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/ThreadAnnotations.h"
#include "platform/sqlite/LibraryDatabase.h"
#include "platform/sqlite/SQLitePhotoLibrary.h"

namespace nuvrel {

// What the command line (and tests) read and mend of the whole library: its albums, its
// assets, whether its rows and files agree, and dropping the rows whose files the user removed.
class LibraryAdministration {
 public:
  explicit LibraryAdministration(LibraryDatabase& database);

  ErrorRef listAlbums(std::vector<SQLitePhotoLibrary::AlbumInfo>& albums) EXCLUDES(database_.mutex());
  // Every asset in creation order, or only those in albums titled exactly `albumTitle`.
  ErrorRef listAssets(const std::optional<std::string>& albumTitle, std::vector<SQLitePhotoLibrary::AssetInfo>& assets)
      EXCLUDES(database_.mutex());
  SQLitePhotoLibrary::IntegrityReport integrityCheck() EXCLUDES(database_.mutex());
  ErrorRef repair(SQLitePhotoLibrary::RepairReport& report) EXCLUDES(database_.mutex());

 private:
  // An asset's files as the rows name them.
  struct Files {
    int64_t id = 0;
    std::string localIdentifier;
    int64_t layout = 0;
    std::string waitingPath;  // its file in Assets (layouts 0 and 1)
    int64_t bytes = 0;
    std::vector<std::pair<int64_t, std::string>> inAlbums;  // album row id, path (layout 2)
    // The first file that is there, else the first named; empty when none is named.
    std::string shownPath() const;
    bool missing() const;
  };
  static std::vector<Files> filesOf(SQLiteConnection& connection, const AssetStore& store);

  LibraryDatabase& database_;
};

}  // namespace nuvrel
