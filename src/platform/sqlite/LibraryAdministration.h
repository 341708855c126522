#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/ThreadAnnotations.h"
#include "platform/sqlite/LibraryDatabase.h"
#include "platform/sqlite/SQLitePhotoLibrary.h"

namespace nuvrel {

// What the command line (and tests) read of the whole library: its albums, its assets and
// whether its rows and files agree.
class LibraryAdministration {
 public:
  explicit LibraryAdministration(LibraryDatabase& database);

  ErrorRef listAlbums(std::vector<SQLitePhotoLibrary::AlbumInfo>& albums) EXCLUDES(database_.mutex());
  // Every asset in creation order, or only those in albums titled exactly `albumTitle`.
  ErrorRef listAssets(const std::optional<std::string>& albumTitle, std::vector<SQLitePhotoLibrary::AssetInfo>& assets)
      EXCLUDES(database_.mutex());
  // SQLite's own check, and rows against files: every asset has its file at its size, every
  // file in Assets has its row. Holds the write lock while it looks.
  SQLitePhotoLibrary::IntegrityReport integrityCheck() EXCLUDES(database_.mutex());

 private:
  LibraryDatabase& database_;
};

}  // namespace nuvrel
