// SPDX-License-Identifier: MIT
#include "platform/sqlite/ChangeSetApplier.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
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

struct ChangeSetApplier::BlockRows {
  std::map<std::string, int64_t> albumIds;
  std::map<std::string, int64_t> assetIds;
  // New assets that join an album in the block, by row id: their videos go straight there.
  std::map<int64_t, AlbumFiler::Arriving> arriving;
};

ChangeSetApplier::ChangeSetApplier(LibraryDatabase& database, std::optional<int> abortAtStep)
    : database_(database), abortAtStep_(abortAtStep) {}

ErrorRef ChangeSetApplier::apply(const PhotoChangeSet& changes) { return applyGroup({changes}).front(); }

std::vector<ErrorRef> ChangeSetApplier::applyGroup(const std::vector<PhotoChangeSet>& group) {
  MutexLock lock(database_.mutex());
  std::vector<ErrorRef> errors(group.size());
  if (ErrorRef error = database_.ensureOpen()) {
    std::fill(errors.begin(), errors.end(), error);
    return errors;
  }
  std::vector<bool> active;
  for (const auto& changes : group) active.push_back(!changes.empty());
  // Each try again leaves one more block out, so this ends.
  while (std::find(active.begin(), active.end(), true) != active.end() && tryGroup(group, active, errors)) {
  }
  return errors;
}

bool ChangeSetApplier::tryGroup(const std::vector<PhotoChangeSet>& group, std::vector<bool>& active,
                                std::vector<ErrorRef>& errors) {
  auto failActive = [&](const ErrorRef& error) {
    for (size_t i = 0; i < group.size(); ++i) {
      if (active[i]) errors[i] = error;
    }
  };
  Steps steps(abortAtStep_, stepsTaken_);
  std::optional<SQLiteTransaction> transaction;
  try {
    transaction.emplace(database_.connection(), SQLiteTransaction::Behavior::immediate);
    // A process that crashed while placing left its journal: dealt with before this block
    // writes to it.
    database_.sweep().sweepJournal(database_.connection());
  } catch (const LibraryDatabase::Failure& failure) {
    failActive(database_.fail(failure));
    return false;
  }
  steps.reached();

  std::vector<Applied> applied(group.size());
  if (ErrorRef lost = applyRowsOfBlocks(group, active, errors, applied, steps)) {
    // The failure took the whole transaction with it: the blocks applied so far go too.
    transaction.reset();
    removeActiveFiles(applied, active);
    database_.journal().clear();
    failActive(lost);
    return false;
  }
  if (std::find(active.begin(), active.end(), true) == active.end()) {
    transaction.reset();
    database_.journal().clear();
    return false;
  }
  if (auto failed = linkPendingFiles(applied, active, steps)) {
    // The rows go before the files they name.
    transaction.reset();
    removeActiveFiles(applied, active);
    for (size_t block : failed->first) {
      errors[block] = failed->second;
      active[block] = false;
    }
    return true;
  }
  steps.reached();
  if (ErrorRef error = commitGroup(*transaction, applied, active, steps)) {
    failActive(error);
    transaction.reset();
  }
  return false;
}

ErrorRef ChangeSetApplier::applyRowsOfBlocks(const std::vector<PhotoChangeSet>& group, std::vector<bool>& active,
                                             std::vector<ErrorRef>& errors, std::vector<Applied>& applied,
                                             Steps& steps) {
  for (size_t i = 0; i < group.size(); ++i) {
    if (!active[i]) continue;
    bool transactionLost = false;
    if (ErrorRef error = applyBlockRows(group[i], applied[i], steps, transactionLost)) {
      errors[i] = error;
      active[i] = false;
      if (transactionLost) return error;
    }
  }
  return nullptr;
}

ErrorRef ChangeSetApplier::commitGroup(SQLiteTransaction& transaction, const std::vector<Applied>& applied,
                                       const std::vector<bool>& active, Steps& steps) {
  try {
    transaction.commit();
  } catch (const LibraryDatabase::Failure& failure) {
    ErrorRef error = database_.fail(failure);
    // After an I/O error in COMMIT the transaction may still have reached the disk: the
    // files stay, and the next sweep (which looks at the rows) removes them if it did not.
    // Otherwise the rows go (rolled back first) before the files they name.
    if ((failure.resultCode & 0xFF) != SQLITE_IOERR) {
      try {
        transaction.rollback();
      } catch (const LibraryDatabase::Failure&) {
      }
      removeActiveFiles(applied, active);
    }
    return error;
  }
  steps.reached();
  bool anyPlaced = false;
  for (size_t i = 0; i < applied.size(); ++i) {
    if (!active[i]) continue;
    for (const auto& [placeholder, identifier] : applied[i].settled) placeholder.settle(identifier);
    albumsMadeHere_.insert(applied[i].madeAlbums.begin(), applied[i].madeAlbums.end());
    anyPlaced = anyPlaced || !applied[i].filed.placed.empty();
  }
  // The rows name the placed files now; the waiting copies are no asset's file any more
  // (the sweep takes them should a crash come first).
  if (anyPlaced) database_.journal().clear();
  for (size_t i = 0; i < applied.size(); ++i) {
    // Not flushed: a waiting copy that a crash brings back is swept at the next open.
    if (active[i]) {
      for (const auto& name : applied[i].filed.waitingFiles) database_.assets().remove(name);
    }
  }
  return nullptr;
}

ErrorRef ChangeSetApplier::applyBlockRows(const PhotoChangeSet& changes, Applied& applied, Steps& steps,
                                          bool& transactionLost) {
  SQLiteConnection& db = database_.connection();
  try {
    db.run("SAVEPOINT block");
  } catch (const LibraryDatabase::Failure& failure) {
    transactionLost = !db.inTransaction();
    return database_.fail(failure);
  }
  ErrorRef error;
  try {
    // A new asset that joins an album in this block is placed straight into that album's
    // folder; only an asset made alone waits in Assets for its first album.
    std::set<std::string> joining;
    for (const auto& membership : changes.memberships) {
      joining.insert(membership.assetIdentifiers.begin(), membership.assetIdentifiers.end());
    }
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    error = placeWaitingFiles(changes, joining, names, sizes, applied, steps);
    if (!error) {
      BlockRows rows;
      insertAlbums(changes, rows, applied);
      insertAssets(changes, joining, names, sizes, rows);
      error = fileMemberships(changes, rows, applied, steps);
    }
    if (!error) db.run("RELEASE block");
  } catch (const LibraryDatabase::Failure& failure) {
    error = database_.fail(failure);
  }
  if (!error) {
    steps.reached();
    return nullptr;
  }
  // Only this block's rows go; its files follow them.
  try {
    if (db.inTransaction()) {
      db.run("ROLLBACK TO block");
      db.run("RELEASE block");
    }
  } catch (const LibraryDatabase::Failure&) {
  }
  transactionLost = !db.inTransaction();
  removeFiles(applied);
  applied = Applied{};
  return error;
}

ErrorRef ChangeSetApplier::placeWaitingFiles(const PhotoChangeSet& changes, const std::set<std::string>& joining,
                                             std::vector<std::string>& names, std::vector<int64_t>& sizes,
                                             Applied& applied, Steps& steps) {
  const AssetStore& store = database_.assets();
  const size_t placedBefore = applied.placed.size();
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
  if (applied.placed.size() > placedBefore) return store.syncDirectory();
  return nullptr;
}

void ChangeSetApplier::insertAlbums(const PhotoChangeSet& changes, BlockRows& rows, Applied& applied) {
  SQLiteConnection& db = database_.connection();
  SQLiteStatement insertAlbum(db, "INSERT INTO albums (local_identifier, title) VALUES (?1, ?2)");
  std::set<std::string> taken;  // albums this block has made or used
  for (const auto& album : changes.albums) {
    if (auto meanwhile = albumMadeMeanwhile(album, taken)) {
      rows.albumIds[album.localIdentifier] = meanwhile->first;
      applied.settled.emplace_back(album.placeholder, meanwhile->second);
      taken.insert(meanwhile->second);
      continue;
    }
    insertAlbum.bind(1, album.localIdentifier).bind(2, album.title).run();
    insertAlbum.reset();
    rows.albumIds[album.localIdentifier] = db.lastInsertRowId();
    applied.madeAlbums.push_back(album.localIdentifier);
    taken.insert(album.localIdentifier);
  }
}

void ChangeSetApplier::insertAssets(const PhotoChangeSet& changes, const std::set<std::string>& joining,
                                    const std::vector<std::string>& names, const std::vector<int64_t>& sizes,
                                    BlockRows& rows) {
  SQLiteConnection& db = database_.connection();
  SQLiteStatement insertAsset(db,
                              "INSERT INTO assets (local_identifier, file_name, original_file_name, byte_size, "
                              "duration, width, height, creation_date, layout) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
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
    rows.assetIds[asset.localIdentifier] = db.lastInsertRowId();
    if (joins) rows.arriving[db.lastInsertRowId()] = {asset.sourcePath, asset.originalFileName};
  }
}

ErrorRef ChangeSetApplier::fileMemberships(const PhotoChangeSet& changes, BlockRows& rows, Applied& applied,
                                           Steps& steps) {
  SQLiteConnection& db = database_.connection();
  SQLiteStatement findAlbum(db, "SELECT id FROM albums WHERE local_identifier = ?1");
  SQLiteStatement findAsset(db, "SELECT id FROM assets WHERE local_identifier = ?1");
  SQLiteStatement insertMember(db, "INSERT OR IGNORE INTO album_assets (album_id, asset_id) VALUES (?1, ?2)");
  AlbumFiler filer(db, database_.assets(), database_.videos(), database_.journal(), /*deferLinks=*/true);
  auto resolve = [](std::map<std::string, int64_t>& made, SQLiteStatement& find,
                    const std::string& identifier) -> std::optional<int64_t> {
    if (auto it = made.find(identifier); it != made.end()) return it->second;
    find.reset();
    if (!find.bind(1, identifier).step()) return std::nullopt;
    return made[identifier] = find.integer(0);
  };
  for (const auto& membership : changes.memberships) {
    auto albumId = resolve(rows.albumIds, findAlbum, membership.albumIdentifier);
    if (!albumId) {
      return LibraryError::make(LibraryError::notFound,
                                "The album is no longer in the photo library: " + membership.albumIdentifier);
    }
    for (const auto& identifier : membership.assetIdentifiers) {
      auto assetId = resolve(rows.assetIds, findAsset, identifier);
      if (!assetId) {
        return LibraryError::make(LibraryError::notFound,
                                  "The photo library has no asset with the identifier \"" + identifier + "\"");
      }
      insertMember.bind(1, *albumId).bind(2, *assetId).run();
      insertMember.reset();
      if (sqlite3_changes(db.handle()) == 0) continue;  // in the album already
      const size_t placedBefore = applied.filed.placed.size();
      // An arriving asset's video goes into each album it joins in the block, as links to the
      // one file, all made with the group's links.
      auto arrives = rows.arriving.find(*assetId);
      AlbumFiler::Arriving* from = arrives == rows.arriving.end() ? nullptr : &arrives->second;
      if (ErrorRef error = filer.file(db.lastInsertRowId(), *albumId, *assetId, applied.filed, from)) return error;
      if (applied.filed.placed.size() > placedBefore) steps.reached();
    }
  }
  return nullptr;
}

std::optional<std::pair<std::vector<size_t>, ErrorRef>> ChangeSetApplier::linkPendingFiles(
    std::vector<Applied>& applied, const std::vector<bool>& active, Steps& steps) {
  std::vector<PlacementJournal::Entry> entries;
  std::vector<size_t> blocks;
  for (size_t i = 0; i < applied.size(); ++i) {
    if (!active[i]) continue;
    blocks.push_back(i);
    for (const auto& link : applied[i].filed.pending) {
      // A hard link is the source's inode: known, and written down, before the name appears.
      struct stat status {};
      if (::stat(link.source.c_str(), &status) != 0) {
        return std::make_pair(std::vector<size_t>{i}, LibraryError::fromErrno(errno, "save the video", link.source));
      }
      entries.push_back({status.st_dev, status.st_ino, link.path});
    }
  }
  if (entries.empty()) return std::nullopt;
  if (ErrorRef error = database_.journal().record(entries)) return std::make_pair(blocks, error);

  SQLiteConnection& db = database_.connection();
  AlbumFiler filer(db, database_.assets(), database_.videos(), database_.journal());
  std::map<std::string, std::vector<size_t>> folders;  // each folder linked into, and its blocks
  for (size_t i : blocks) {
    for (const auto& link : applied[i].filed.pending) {
      ErrorRef error;
      try {
        error = filer.linkPending(link, applied[i].filed);
      } catch (const LibraryDatabase::Failure& failure) {
        error = database_.fail(failure);
      }
      if (error) return std::make_pair(std::vector<size_t>{i}, error);
      steps.reached();
      folders[link.path.substr(0, link.path.find_last_of('/'))].push_back(i);
    }
  }
  for (const auto& [folder, linked] : folders) {
    if (ErrorRef error = VideosFolder::syncFolder(folder)) return std::make_pair(linked, error);
  }
  return std::nullopt;
}

void ChangeSetApplier::removeActiveFiles(const std::vector<Applied>& applied, const std::vector<bool>& active) {
  bool anyPlaced = false;
  for (size_t i = 0; i < applied.size(); ++i) {
    if (!active[i]) continue;
    removeFiles(applied[i]);
    anyPlaced = anyPlaced || !applied[i].filed.placed.empty();
  }
  if (anyPlaced) database_.journal().clear();
}

void ChangeSetApplier::removeFiles(const Applied& applied) {
  for (const auto& name : applied.placed) database_.assets().remove(name);
  for (const auto& path : applied.filed.placed) ::unlink(path.c_str());
  // The album folders go with the album rows that named them; rmdir leaves a folder that
  // anyone has put something into meanwhile.
  const auto& made = applied.filed.madeFolders;
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder) ::rmdir(folder->c_str());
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

}  // namespace nuvrel
