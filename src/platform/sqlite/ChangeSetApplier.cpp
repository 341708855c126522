// SPDX-License-Identifier: MIT
#include "platform/sqlite/ChangeSetApplier.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sqlite/AlbumFiler.h"
#include "platform/sqlite/AssetStore.h"
#include "platform/sqlite/LibraryError.h"
#include "platform/sqlite/SQLiteStatement.h"
#include "platform/sqlite/SQLiteTransaction.h"

namespace nuvrel {
namespace {

std::string isoDate(std::chrono::system_clock::time_point time) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  auto clock = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&clock, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms - seconds * 1000));
  return text;
}

}  // namespace

// The test-only crash hook: counts the steps of every apply() of this object.
class ChangeSetApplier::Steps {
 public:
  Steps(std::optional<int> abortAt, int& step) : abortAt_(abortAt), step_(step) {}
  void reached() {
    if (++step_ == abortAt_) std::abort();
  }

 private:
  const std::optional<int> abortAt_;
  int& step_;
};

ChangeSetApplier::ChangeSetApplier(LibraryDatabase& database, std::optional<int> abortAtStep)
    : database_(database), abortAtStep_(abortAtStep) {}

ErrorRef ChangeSetApplier::apply(const PhotoChangeSet& changes) {
  MutexLock lock(database_.mutex());
  if (ErrorRef error = database_.ensureOpen()) return error;
  if (changes.empty()) return nullptr;
  return applyInTransaction(changes);
}

ErrorRef ChangeSetApplier::applyInTransaction(const PhotoChangeSet& changes) {
  Steps steps(abortAtStep_, stepsTaken_);
  std::optional<SQLiteTransaction> transaction;
  try {
    transaction.emplace(database_.connection(), SQLiteTransaction::Behavior::immediate);
    // A process that crashed while placing left its journal: dealt with before this block
    // writes to it.
    database_.sweep().sweepJournal(database_.connection());
  } catch (const LibraryDatabase::Failure& failure) {
    return database_.fail(failure);
  }
  steps.reached();

  Applied applied;
  ErrorRef error = placeAndInsert(changes, applied, steps);
  bool keepFiles = false;
  if (!error) {
    steps.reached();
    try {
      transaction->commit();
      steps.reached();
      for (const auto& [placeholder, identifier] : applied.settled) placeholder.settle(identifier);
      albumsMadeHere_.insert(applied.madeAlbums.begin(), applied.madeAlbums.end());
      // The rows name the placed files now; the waiting copies are no asset's file any more
      // (the sweep takes them should a crash come first).
      if (!applied.filed.placed.empty()) database_.journal().clear();
      // Not flushed: a waiting copy that a crash brings back is swept at the next open.
      for (const auto& name : applied.filed.waitingFiles) database_.assets().remove(name);
      return nullptr;
    } catch (const LibraryDatabase::Failure& failure) {
      error = database_.fail(failure);
      // After an I/O error in COMMIT the transaction may still have reached the disk: the
      // files stay, and the next sweep (which looks at the rows) removes them if it did not.
      keepFiles = (failure.resultCode & 0xFF) == SQLITE_IOERR;
    }
  }
  // The rows go before the files they name.
  transaction.reset();
  if (!keepFiles) {
    for (const auto& name : applied.placed) database_.assets().remove(name);
    for (const auto& path : applied.filed.placed) ::unlink(path.c_str());
    if (!applied.filed.placed.empty()) database_.journal().clear();
    // The album folders go with the album rows that named them; rmdir leaves a folder that
    // anyone has put something into meanwhile.
    const auto& made = applied.filed.madeFolders;
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) ::rmdir(folder->c_str());
  }
  return error;
}

// An album of the request's title that another connection committed since this one looked
// the title up, and that no earlier request of this block has taken: its row id and local
// identifier. Runs inside the write transaction, so no album of the title can come after it.
std::optional<std::pair<int64_t, std::string>> ChangeSetApplier::albumMadeMeanwhile(
    const PhotoChangeSet::Album& album, const std::set<std::string>& taken) {
  SQLiteStatement query(database_.connection(),
                        "SELECT id, local_identifier FROM albums WHERE title = ?1 ORDER BY id");
  query.bind(1, album.title);
  while (query.step()) {
    std::string identifier = query.text(1);
    if (album.knownAlbums.count(identifier) || albumsMadeHere_.count(identifier) || taken.count(identifier)) continue;
    return std::make_pair(query.integer(0), identifier);
  }
  return std::nullopt;
}

ErrorRef ChangeSetApplier::placeAndInsert(const PhotoChangeSet& changes, Applied& applied, Steps& steps) {
  const AssetStore& store = database_.assets();
  // A new asset that joins an album in this block is placed straight into that album's folder;
  // only an asset made alone waits in Assets for its first album.
  std::set<std::string> joining;
  for (const auto& membership : changes.memberships) {
    joining.insert(membership.assetIdentifiers.begin(), membership.assetIdentifiers.end());
  }
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  for (const auto& asset : changes.assets) {
    names.push_back(AssetStore::fileNameFor(asset.uuid, asset.originalFileName));
    sizes.push_back(0);
    if (joining.count(asset.localIdentifier)) {
      struct stat status {};
      if (::stat(asset.sourcePath.c_str(), &status) != 0) {
        return LibraryError::fromErrno(errno, "save the video", asset.sourcePath);
      }
      sizes.back() = static_cast<int64_t>(status.st_size);
      continue;
    }
    if (ErrorRef error = store.place(asset.sourcePath, names.back(), sizes.back())) return error;
    applied.placed.push_back(names.back());
    steps.reached();
  }
  if (!applied.placed.empty()) {
    if (ErrorRef error = store.syncDirectory()) return error;
  }

  try {
    SQLiteConnection& db = database_.connection();
    sqlite3* handle = db.handle();
    std::map<std::string, int64_t> albumIds;
    std::map<std::string, int64_t> assetIds;

    SQLiteStatement insertAlbum(db, "INSERT INTO albums (local_identifier, title) VALUES (?1, ?2)");
    std::set<std::string> taken;  // albums this block has made or used
    for (const auto& album : changes.albums) {
      if (auto meanwhile = albumMadeMeanwhile(album, taken)) {
        albumIds[album.localIdentifier] = meanwhile->first;
        applied.settled.emplace_back(album.placeholder, meanwhile->second);
        taken.insert(meanwhile->second);
        continue;
      }
      insertAlbum.bind(1, album.localIdentifier).bind(2, album.title).run();
      insertAlbum.reset();
      albumIds[album.localIdentifier] = db.lastInsertRowId();
      applied.madeAlbums.push_back(album.localIdentifier);
      taken.insert(album.localIdentifier);
    }

    SQLiteStatement insertAsset(db,
                                "INSERT INTO assets (local_identifier, file_name, original_file_name, byte_size, "
                                "duration, width, height, creation_date, layout) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    std::map<int64_t, AlbumFiler::Arriving> arriving;
    for (size_t i = 0; i < changes.assets.size(); ++i) {
      const auto& asset = changes.assets[i];
      const bool joins = joining.count(asset.localIdentifier) > 0;
      insertAsset.bind(1, asset.localIdentifier)
          .bind(2, names[i])
          .bind(3, asset.originalFileName)
          .bind(4, sizes[i])
          .bind(5, asset.video.duration)
          .bind(6, asset.video.width)
          .bind(7, asset.video.height)
          .bind(8, isoDate(asset.creationDate))
          .bind(9, int64_t{joins ? 2 : 1})
          .run();
      insertAsset.reset();
      assetIds[asset.localIdentifier] = db.lastInsertRowId();
      if (joins) arriving[db.lastInsertRowId()] = {asset.sourcePath, asset.originalFileName};
    }

    SQLiteStatement findAlbum(db, "SELECT id FROM albums WHERE local_identifier = ?1");
    SQLiteStatement findAsset(db, "SELECT id FROM assets WHERE local_identifier = ?1");
    SQLiteStatement insertMember(db, "INSERT OR IGNORE INTO album_assets (album_id, asset_id) VALUES (?1, ?2)");
    AlbumFiler filer(db, store, database_.videos(), database_.journal());
    auto resolve = [](std::map<std::string, int64_t>& made, SQLiteStatement& find,
                      const std::string& identifier) -> std::optional<int64_t> {
      if (auto it = made.find(identifier); it != made.end()) return it->second;
      find.reset();
      if (!find.bind(1, identifier).step()) return std::nullopt;
      return made[identifier] = find.integer(0);
    };
    for (const auto& membership : changes.memberships) {
      auto albumId = resolve(albumIds, findAlbum, membership.albumIdentifier);
      if (!albumId) {
        return LibraryError::make(LibraryError::notFound,
                                  "The album is no longer in the photo library: " + membership.albumIdentifier);
      }
      for (const auto& identifier : membership.assetIdentifiers) {
        auto assetId = resolve(assetIds, findAsset, identifier);
        if (!assetId) {
          return LibraryError::make(LibraryError::notFound,
                                    "The photo library has no asset with the identifier \"" + identifier + "\"");
        }
        insertMember.bind(1, *albumId).bind(2, *assetId).run();
        insertMember.reset();
        if (sqlite3_changes(handle) == 0) continue;  // in the album already
        const size_t placedBefore = applied.filed.placed.size();
        // An arriving asset's first album places its video; later albums link to that file.
        auto arrives = arriving.find(*assetId);
        AlbumFiler::Arriving* from = arrives == arriving.end() ? nullptr : &arrives->second;
        if (ErrorRef error = filer.file(db.lastInsertRowId(), *albumId, *assetId, applied.filed, from)) return error;
        if (from) arriving.erase(arrives);
        if (applied.filed.placed.size() > placedBefore) steps.reached();
      }
    }
  } catch (const LibraryDatabase::Failure& failure) {
    return database_.fail(failure);
  }
  steps.reached();
  return nullptr;
}

}  // namespace nuvrel
