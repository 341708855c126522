// SPDX-License-Identifier: MIT
#include "platform/sqlite/LibraryDatabase.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/sqlite/LibraryError.h"
#include "platform/sqlite/SQLiteStatement.h"
#include "platform/sqlite/SQLiteTransaction.h"

namespace nuvrel {
namespace {

constexpr int kSchemaVersion = 2;

// Titles, identifiers and bundle ids compare byte for byte (BINARY): no case folding, no
// Unicode normalisation. Row ids give creation order.
constexpr const char* kSchema = R"sql(
CREATE TABLE albums (
  id INTEGER PRIMARY KEY,
  local_identifier TEXT NOT NULL UNIQUE COLLATE BINARY,
  title TEXT NOT NULL COLLATE BINARY
);
CREATE INDEX albums_by_title ON albums (title);
CREATE TABLE assets (
  id INTEGER PRIMARY KEY,
  local_identifier TEXT NOT NULL UNIQUE COLLATE BINARY,
  file_name TEXT NOT NULL UNIQUE COLLATE BINARY,
  original_file_name TEXT NOT NULL,
  byte_size INTEGER NOT NULL,
  duration REAL NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  creation_date TEXT NOT NULL
);
CREATE TABLE album_assets (
  id INTEGER PRIMARY KEY,
  album_id INTEGER NOT NULL REFERENCES albums (id) ON DELETE CASCADE,
  asset_id INTEGER NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
  UNIQUE (album_id, asset_id)
);
CREATE INDEX album_assets_by_asset ON album_assets (asset_id);
CREATE TABLE authorizations (
  bundle_id TEXT PRIMARY KEY COLLATE BINARY,
  status INTEGER NOT NULL
);
PRAGMA user_version = 1;
)sql";

// Version 2 files assets in album folders of a videos folder. An asset's `layout`: 0, its file
// is Assets/<file_name> (as version 1 kept every asset); 1, its file waits there for its first
// album; 2, its files are the `file_path` of its album rows (a hard link or copy per album; a
// row without one has no file). Rows of version 1 keep layout 0, and with it their files.
constexpr const char* kSchemaStep2 = R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY COLLATE BINARY,
  value TEXT NOT NULL
);
ALTER TABLE albums ADD COLUMN folder_name TEXT COLLATE BINARY;
ALTER TABLE assets ADD COLUMN layout INTEGER NOT NULL DEFAULT 0;
ALTER TABLE album_assets ADD COLUMN file_path TEXT COLLATE BINARY;
CREATE INDEX album_assets_by_file ON album_assets (file_path);
PRAGMA user_version = 2;
)sql";

constexpr const char* kVideosFolderKey = "videos_folder";

}  // namespace

LibraryDatabase::LibraryDatabase(std::string folder, std::chrono::milliseconds busyTimeout, VideosChoice videos)
    : folder_(std::move(folder)),
      databasePath_(folder_ + "/Library.sqlite"),
      busyTimeout_(busyTimeout),
      videosChoice_(std::move(videos)),
      store_(folder_ + "/Assets"),
      journal_(folder_ + "/Placing.journal"),
      sweep_(store_, journal_, busyTimeout_),
      chosenVideos_(VideosFolder::normalForm(videosChoice_.folder.empty() ? folder_ + "/Videos" : videosChoice_.folder)),
      videos_(chosenVideos_) {}

LibraryDatabase::~LibraryDatabase() {
  if (db_ && damage_) db_->disableCheckpointOnClose();
}

ErrorRef LibraryDatabase::ensureOpen() {
  if (damage_) return damage_;
  if (db_) return nullptr;
  openError_ = open();
  return openError_;
}

ErrorRef LibraryDatabase::openError() const { return damage_ ? damage_ : (db_ ? nullptr : openError_); }

ErrorRef LibraryDatabase::fail(const Failure& failure) {
  ErrorRef error = LibraryError::fromSQLite(failure.resultCode, failure.message, databasePath_);
  if (LibraryError::isDamage(failure.resultCode)) {
    damage_ = error;
    if (db_) db_->disableCheckpointOnClose();
  }
  return error;
}

ErrorRef LibraryDatabase::open() {
  // Some steps of opening (the switch of a new file to WAL, reading a file that another
  // process is switching) answer busy at once instead of waiting: try again until the
  // busy timeout has gone by.
  auto deadline = std::chrono::steady_clock::now() + busyTimeout_;
  for (;;) {
    ErrorRef error = openOnce();
    if (!error || error->code != LibraryError::busy || std::chrono::steady_clock::now() >= deadline) return error;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ErrorRef LibraryDatabase::openOnce() {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec || !std::filesystem::is_directory(folder_, ec)) {
    return LibraryError::fromErrno(ec ? ec.value() : ENOTDIR, "open the photo library", folder_);
  }
  // Not even an empty file is made where a lost database left its asset files.
  if (!std::filesystem::exists(databasePath_, ec)) {
    if (ErrorRef error = lostDatabase()) return damage_ = error;
  }
  std::unique_ptr<SQLiteConnection> connection;
  try {
    connection = std::make_unique<SQLiteConnection>(databasePath_, busyTimeout_);
    connection->exec("PRAGMA foreign_keys = ON");
    // Checked before anything may write to the file.
    std::string check = connection->queryText("PRAGMA quick_check(1)");
    if (check != "ok") {
      connection->disableCheckpointOnClose();
      for (auto& c : check) c = c == '\n' ? ' ' : c;
      damage_ = LibraryError::make(LibraryError::damaged,
                                   "The photo library file is damaged: " + check + " (" + databasePath_ + ")");
      return damage_;
    }
    int version = 0;
    ErrorRef error = inspect(*connection, version);
    if (!error) {
      connection->queryText("PRAGMA journal_mode = WAL");
      connection->exec("PRAGMA synchronous = FULL");
      error = prepareSchema(*connection);
    }
    if (!error) error = store_.create();
    if (!error) videos_ = readVideosFolder(*connection);
    if (error) {
      if (error->code == LibraryError::damaged) {
        connection->disableCheckpointOnClose();
        damage_ = error;
      }
      return error;
    }
    sweep_.run(*connection);
  } catch (const Failure& failure) {
    ErrorRef error = LibraryError::fromSQLite(failure.resultCode, failure.message, databasePath_);
    if (connection && LibraryError::isDamage(failure.resultCode)) connection->disableCheckpointOnClose();
    if (LibraryError::isDamage(failure.resultCode)) damage_ = error;
    return error;
  }
  db_ = std::move(connection);
  return nullptr;
}

// A new database beside existing asset files means that the old one was lost: making it
// anew would let the sweep delete every video.
ErrorRef LibraryDatabase::lostDatabase() const {
  // The journal is made with the first video filed in an album folder and kept from then on.
  std::error_code ec;
  if (std::filesystem::exists(journal_.path(), ec)) {
    return LibraryError::make(LibraryError::damaged, "The photo library file is damaged: it is missing or empty while " +
                                                         journal_.path() + " shows that it has filed videos (" +
                                                         databasePath_ + ")");
  }
  std::vector<std::string> entries, files;
  if (store_.list(entries, files) || entries.empty()) return nullptr;
  return LibraryError::make(LibraryError::damaged, "The photo library file is damaged: it is missing or empty while " +
                                                       store_.directory() + " holds " +
                                                       std::to_string(entries.size()) + " files (" + databasePath_ +
                                                       ")");
}

ErrorRef LibraryDatabase::newerVersion(int version) const {
  return LibraryError::make(LibraryError::newerVersion,
                            "The photo library was made by a newer version of this program (schema " +
                                std::to_string(version) + ", this one reads " + std::to_string(kSchemaVersion) +
                                "): " + databasePath_);
}

// What the file holds, read before anything is written to it: null for a library of this
// version or an empty database.
ErrorRef LibraryDatabase::inspect(SQLiteConnection& connection, int& version) const {
  // One statement, so both values come from one snapshot: another process may commit the
  // schema between two separate reads, which would look like a foreign database.
  std::string state = connection.queryText(
      "SELECT (SELECT user_version FROM pragma_user_version) || ' ' || (SELECT count(*) FROM sqlite_master)");
  size_t blank = state.find(' ');
  version = std::stoi(state.substr(0, blank));
  std::string objects = blank == std::string::npos ? "0" : state.substr(blank + 1);
  if (version > kSchemaVersion) return newerVersion(version);
  if (version == 0 && objects != "0") {
    return LibraryError::make(LibraryError::damaged,
                              "The photo library file is damaged: it is a database of something else (" +
                                  databasePath_ + ")");
  }
  return nullptr;
}

// The stored videos folder in its normal form, with the other spellings of it that rows name
// files by: a library that an earlier version moved to "V/" or to a link to V still knows the
// files it filed under V as its own. Only rows outside the folder as spelled now are read
// (ranges of the index on file_path), so a library of one spelling reads none. A row of the
// folder is <folder>/<album folder>/<file>, and an album folder's name starts with neither "."
// nor "/": "V//A/x" and "V/./A/x" are rows of other spellings.
VideosFolder LibraryDatabase::readVideosFolder(SQLiteConnection& connection) const {
  const std::string stored = connection.queryText("SELECT value FROM settings WHERE key = 'videos_folder'");
  const std::string directory = VideosFolder::normalForm(stored);
  SQLiteStatement elsewhere(connection,
                            "SELECT file_path FROM album_assets WHERE file_path < ?1 OR file_path >= ?2 "
                            "OR (file_path >= ?3 AND file_path < ?4)");
  elsewhere.bind(1, directory + "/").bind(2, directory + "0").bind(3, directory + "/.").bind(4, directory + "/0");
  std::set<std::string> looked;
  std::vector<std::string> spellings;
  while (elsewhere.step()) {
    // <videos folder>/<album folder>/<file>: neither name holds a slash.
    std::string folder = elsewhere.text(0);
    for (int up = 0; up < 2; ++up) folder.resize(std::min(folder.size(), folder.find_last_of('/')));
    if (folder.empty() || !looked.insert(folder).second) continue;
    if (VideosFolder::sameDirectory(folder, directory)) spellings.push_back(folder);
  }
  return VideosFolder(directory, std::move(spellings));
}

void LibraryDatabase::storeVideosFolder(SQLiteConnection& connection) const {
  SQLiteStatement store(connection, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
  store.bind(1, kVideosFolderKey).bind(2, chosenVideos_).run();
}

ErrorRef LibraryDatabase::prepareSchema(SQLiteConnection& connection) const {
  int version = 0;
  if (ErrorRef error = inspect(connection, version); error) return error;
  if (version == kSchemaVersion) {
    if (!videosChoice_.replaceStored) return nullptr;
    // The same folder, however spelled, is no move: the rows keep naming their files as stored.
    SQLiteStatement stored(connection, "SELECT value FROM settings WHERE key = ?1");
    if (stored.bind(1, kVideosFolderKey).step() && VideosFolder::sameDirectory(stored.text(0), chosenVideos_)) {
      return nullptr;
    }
    SQLiteTransaction transaction(connection, SQLiteTransaction::Behavior::immediate);
    storeVideosFolder(connection);
    transaction.commit();
    return nullptr;
  }

  SQLiteTransaction transaction(connection, SQLiteTransaction::Behavior::immediate);
  // Another process may have made the schema while this one waited for the lock.
  ErrorRef error = inspect(connection, version);
  if (!error && version == 0) {
    error = lostDatabase();
    if (!error) connection.exec(kSchema);
  }
  if (!error && version < 2) {
    connection.exec(kSchemaStep2);
    storeVideosFolder(connection);
  }
  if (error) {
    transaction.rollback();
  } else {
    transaction.commit();
  }
  return error;
}

}  // namespace nuvrel
