#include "platform/sqlite/SQLitePhotoLibrary.h"

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/posix/XDGDirectories.h"
#include "platform/sqlite/AssetStore.h"
#include "platform/sqlite/LibraryError.h"
#include "platform/sqlite/PhotoChangeSession.h"
#include "platform/sqlite/SQLiteConnection.h"
#include "platform/sqlite/SQLiteStatement.h"

namespace nuvrel {
namespace {

constexpr int kSchemaVersion = 1;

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

using Failure = SQLiteConnection::Failure;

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

// The test-only crash hook (see kAbortAtStepVariable).
class ApplySteps {
 public:
  ApplySteps() {
    if (const char* value = std::getenv(SQLitePhotoLibrary::kAbortAtStepVariable)) abortAt_ = std::atoi(value);
  }
  void reached() {
    if (++step_ == abortAt_) std::abort();
  }

 private:
  int abortAt_ = 0;
  int step_ = 0;
};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

struct SQLitePhotoLibrary::Impl {
  explicit Impl(Options opts)
      : options(std::move(opts)),
        databasePath(options.folder + "/Library.sqlite"),
        store(options.folder + "/Assets") {}

  ~Impl() {
    if (db && damage) db->disableCheckpointOnClose();
  }

  const Options options;
  const std::string databasePath;
  const AssetStore store;

  // Guards the connection and the two errors: the connection is used by one thread at a time.
  std::mutex mutex;
  std::unique_ptr<SQLiteConnection> db;
  ErrorRef openError;
  ErrorRef damage;  // once the file is found damaged, nothing more is read from or written to it

  // One permission question at a time, so that two requests do not both ask.
  std::mutex promptMutex;

  // Guarded by `mutex`. Titles whose last look-up found no album: an album of such a title
  // that another connection makes before this one's creation request is applied is used
  // instead of a second. Albums this connection made are never taken for such an album: this
  // object's own requests each make an album of their own.
  std::set<std::string> titlesFoundMissing;
  std::set<std::string> albumsMadeHere;

  // All the members below expect `mutex` to be held.

  ErrorRef ensureOpen() {
    if (damage) return damage;
    if (db) return nullptr;
    openError = open();
    return openError;
  }

  ErrorRef fail(const Failure& failure) {
    ErrorRef error = LibraryError::fromSQLite(failure.resultCode, failure.message, databasePath);
    if (LibraryError::isDamage(failure.resultCode)) {
      damage = error;
      if (db) db->disableCheckpointOnClose();
    }
    return error;
  }

  void rollback() {
    if (!db || !db->inTransaction()) return;
    try {
      db->exec("ROLLBACK");
    } catch (const Failure&) {
      // Ending the connection's transaction is all that is left to try.
    }
  }

  // Runs `body` on the open connection; an SQLite failure becomes the result.
  template <typename Body>
  ErrorRef run(Body&& body) {
    if (ErrorRef error = ensureOpen()) return error;
    try {
      body(*db);
      return nullptr;
    } catch (const Failure& failure) {
      ErrorRef error = fail(failure);
      rollback();
      return error;
    }
  }

  ErrorRef open() {
    // Some steps of opening (the switch of a new file to WAL, reading a file that another
    // process is switching) answer busy at once instead of waiting: try again until the
    // busy timeout has gone by.
    auto deadline = std::chrono::steady_clock::now() + options.busyTimeout;
    for (;;) {
      ErrorRef error = openOnce();
      if (!error || error->code != LibraryError::busy || std::chrono::steady_clock::now() >= deadline) return error;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ErrorRef openOnce() {
    std::error_code ec;
    std::filesystem::create_directories(options.folder, ec);
    if (ec || !std::filesystem::is_directory(options.folder, ec)) {
      return LibraryError::fromErrno(ec ? ec.value() : ENOTDIR, "open the photo library", options.folder);
    }
    // Not even an empty file is made where a lost database left its asset files.
    if (!std::filesystem::exists(databasePath, ec)) {
      if (ErrorRef error = lostDatabase()) return damage = error;
    }
    std::unique_ptr<SQLiteConnection> connection;
    try {
      connection = std::make_unique<SQLiteConnection>(databasePath, options.busyTimeout);
      connection->exec("PRAGMA foreign_keys = ON");
      // Checked before anything may write to the file.
      std::string check = connection->queryText("PRAGMA quick_check(1)");
      if (check != "ok") {
        connection->disableCheckpointOnClose();
        for (auto& c : check) c = c == '\n' ? ' ' : c;
        damage = LibraryError::make(LibraryError::damaged,
                                    "The photo library file is damaged: " + check + " (" + databasePath + ")");
        return damage;
      }
      int version = 0;
      ErrorRef error = inspect(*connection, version);
      if (!error) {
        connection->queryText("PRAGMA journal_mode = WAL");
        connection->exec("PRAGMA synchronous = FULL");
        error = prepareSchema(*connection);
      }
      if (!error) error = store.create();
      if (error) {
        if (error->code == LibraryError::damaged) {
          connection->disableCheckpointOnClose();
          damage = error;
        }
        return error;
      }
      sweep(*connection);
    } catch (const Failure& failure) {
      ErrorRef error = LibraryError::fromSQLite(failure.resultCode, failure.message, databasePath);
      if (connection && LibraryError::isDamage(failure.resultCode)) connection->disableCheckpointOnClose();
      if (LibraryError::isDamage(failure.resultCode)) damage = error;
      return error;
    }
    db = std::move(connection);
    return nullptr;
  }

  // A new database beside existing asset files means that the old one was lost: making it
  // anew would let the sweep delete every video.
  ErrorRef lostDatabase() const {
    std::vector<std::string> entries, files;
    if (store.list(entries, files) || entries.empty()) return nullptr;
    return LibraryError::make(LibraryError::damaged, "The photo library file is damaged: it is missing or empty while " +
                                                         store.directory() + " holds " +
                                                         std::to_string(entries.size()) + " files (" + databasePath +
                                                         ")");
  }

  ErrorRef newerVersion(int version) const {
    return LibraryError::make(LibraryError::newerVersion,
                              "The photo library was made by a newer version of this program (schema " +
                                  std::to_string(version) + ", this one reads " + std::to_string(kSchemaVersion) +
                                  "): " + databasePath);
  }

  // What the file holds, read before anything is written to it: null for a library of this
  // version or an empty database.
  ErrorRef inspect(SQLiteConnection& connection, int& version) const {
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
                                    databasePath + ")");
    }
    return nullptr;
  }

  ErrorRef prepareSchema(SQLiteConnection& connection) const {
    int version = 0;
    if (ErrorRef error = inspect(connection, version); error || version == kSchemaVersion) return error;

    connection.exec("BEGIN IMMEDIATE");
    // Another process may have made the schema while this one waited for the lock.
    ErrorRef error = inspect(connection, version);
    if (!error && version == 0) {
      error = lostDatabase();
      if (!error) connection.exec(kSchema);
    }
    connection.exec(error ? "ROLLBACK" : "COMMIT");
    return error;
  }

  // Removes asset files that have no row: what a crash between placing a file and committing
  // its row leaves. Only with the write lock held, since other processes place their files
  // inside their write transactions; skipped when another process holds it now.
  void sweep(SQLiteConnection& connection) const {
    connection.setBusyTimeout(std::chrono::milliseconds(0));
    try {
      connection.exec("BEGIN IMMEDIATE");
    } catch (const Failure& failure) {
      connection.setBusyTimeout(options.busyTimeout);
      if ((failure.resultCode & 0xFF) == SQLITE_BUSY) return;
      throw;
    }
    connection.setBusyTimeout(options.busyTimeout);
    try {
      std::set<std::string> known;
      SQLiteStatement names(connection.handle(), "SELECT file_name FROM assets");
      while (names.step()) known.insert(names.text(0));
      std::vector<std::string> entries, files;
      bool removed = false;
      if (!store.list(entries, files)) {
        for (const auto& name : files) {
          if (AssetStore::isAssetFileName(name) && known.count(name) == 0) {
            store.remove(name);
            removed = true;
          }
        }
      }
      if (removed) store.syncDirectory();
      connection.exec("ROLLBACK");
    } catch (...) {
      if (connection.inTransaction()) connection.exec("ROLLBACK");
      throw;
    }
  }

  bool albumExists(const std::string& localIdentifier) {
    std::lock_guard lock(mutex);
    bool found = false;
    run([&](SQLiteConnection& connection) {
      SQLiteStatement query(connection.handle(), "SELECT 1 FROM albums WHERE local_identifier = ?1");
      found = query.bind(1, localIdentifier).step();
    });
    return found;
  }

  // The albums of `title` that this connection has seen: none when its last look-up of the
  // title found none (that look-up is then used up), else those there now.
  std::set<std::string> knownAlbums(const std::string& title) {
    std::lock_guard lock(mutex);
    std::set<std::string> known;
    if (titlesFoundMissing.erase(title) > 0) return known;
    run([&](SQLiteConnection& connection) {
      SQLiteStatement query(connection.handle(), "SELECT local_identifier FROM albums WHERE title = ?1");
      query.bind(1, title);
      while (query.step()) known.insert(query.text(0));
    });
    return known;
  }

  PhotoAuthorizationStatus storedStatus(const std::string& bundleId, ErrorRef* error) {
    std::lock_guard lock(mutex);
    auto status = PhotoAuthorizationStatus::notDetermined;
    ErrorRef result = run([&](SQLiteConnection& connection) {
      SQLiteStatement query(connection.handle(), "SELECT status FROM authorizations WHERE bundle_id = ?1");
      if (query.bind(1, bundleId).step()) status = static_cast<PhotoAuthorizationStatus>(query.integer(0));
    });
    if (error != nullptr) *error = result;
    return status;
  }

  ErrorRef storeStatus(const std::string& bundleId, PhotoAuthorizationStatus status) {
    std::lock_guard lock(mutex);
    return run([&](SQLiteConnection& connection) {
      connection.exec("BEGIN IMMEDIATE");
      SQLiteStatement upsert(connection.handle(),
                             "INSERT INTO authorizations (bundle_id, status) VALUES (?1, ?2) "
                             "ON CONFLICT (bundle_id) DO UPDATE SET status = excluded.status");
      upsert.bind(1, bundleId).bind(2, static_cast<int64_t>(status)).run();
      connection.exec("COMMIT");
    });
  }

  PhotoAuthorizationStatus decide() {
    std::lock_guard prompting(promptMutex);
    PhotoAuthorizationStatus status = storedStatus(options.bundleId, nullptr);
    if (status != PhotoAuthorizationStatus::notDetermined) return status;
    status = PhotoAuthorizationStatus::denied;
    if (options.prompt) {
      try {
        status = options.prompt(options.bundleId);
      } catch (...) {
        status = PhotoAuthorizationStatus::denied;
      }
    }
    // A question left unanswered stays open for the next request. A failure to store the
    // answer still lets this request go by it; the library's error shows at the save.
    if (status != PhotoAuthorizationStatus::notDetermined) storeStatus(options.bundleId, status);
    return status;
  }

  // Applies a change block's requests in one transaction (mutex held, connection open).
  ErrorRef apply(const PhotoChangeSet& changes) {
    ApplySteps steps;
    try {
      db->exec("BEGIN IMMEDIATE");
    } catch (const Failure& failure) {
      return fail(failure);
    }
    steps.reached();

    Applied applied;
    ErrorRef error = placeAndInsert(changes, applied, steps);
    bool keepFiles = false;
    if (!error) {
      steps.reached();
      try {
        db->exec("COMMIT");
        steps.reached();
        for (const auto& [placeholder, identifier] : applied.settled) placeholder.settle(identifier);
        albumsMadeHere.insert(applied.madeAlbums.begin(), applied.madeAlbums.end());
        return nullptr;
      } catch (const Failure& failure) {
        error = fail(failure);
        // After an I/O error in COMMIT the transaction may still have reached the disk: the
        // files stay, and the next sweep (which looks at the rows) removes them if it did not.
        keepFiles = (failure.resultCode & 0xFF) == SQLITE_IOERR;
      }
    }
    rollback();
    if (!keepFiles) {
      for (const auto& name : applied.placed) store.remove(name);
    }
    return error;
  }

  // What a change block's transaction did, for after its COMMIT (or its rollback).
  struct Applied {
    std::vector<std::string> placed;  // asset files put in place
    std::vector<std::string> madeAlbums;
    // Album placeholders to settle on the album that another connection made meanwhile.
    std::vector<std::pair<PhotoObjectPlaceholder, std::string>> settled;
  };

  // An album of the request's title that another connection committed since this one looked
  // the title up, and that no earlier request of this block has taken: its row id and local
  // identifier. Runs inside the write transaction, so no album of the title can come after it.
  std::optional<std::pair<int64_t, std::string>> albumMadeMeanwhile(const PhotoChangeSet::Album& album,
                                                                   const std::set<std::string>& taken) {
    SQLiteStatement query(db->handle(), "SELECT id, local_identifier FROM albums WHERE title = ?1 ORDER BY id");
    query.bind(1, album.title);
    while (query.step()) {
      std::string identifier = query.text(1);
      if (album.knownAlbums.count(identifier) || albumsMadeHere.count(identifier) || taken.count(identifier)) continue;
      return std::make_pair(query.integer(0), identifier);
    }
    return std::nullopt;
  }

  ErrorRef placeAndInsert(const PhotoChangeSet& changes, Applied& applied, ApplySteps& steps) {
    std::vector<std::string>& placed = applied.placed;
    std::vector<int64_t> sizes;
    for (const auto& asset : changes.assets) {
      std::string name = AssetStore::fileNameFor(asset.uuid, asset.originalFileName);
      int64_t bytes = 0;
      if (ErrorRef error = store.place(asset.sourcePath, name, bytes)) return error;
      placed.push_back(name);
      sizes.push_back(bytes);
      steps.reached();
    }
    if (!placed.empty()) {
      if (ErrorRef error = store.syncDirectory()) return error;
    }

    try {
      sqlite3* handle = db->handle();
      std::map<std::string, int64_t> albumIds;
      std::map<std::string, int64_t> assetIds;

      SQLiteStatement insertAlbum(handle, "INSERT INTO albums (local_identifier, title) VALUES (?1, ?2)");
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
        albumIds[album.localIdentifier] = db->lastInsertRowId();
        applied.madeAlbums.push_back(album.localIdentifier);
        taken.insert(album.localIdentifier);
      }

      SQLiteStatement insertAsset(handle,
                                  "INSERT INTO assets (local_identifier, file_name, original_file_name, byte_size, "
                                  "duration, width, height, creation_date) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      for (size_t i = 0; i < changes.assets.size(); ++i) {
        const auto& asset = changes.assets[i];
        insertAsset.bind(1, asset.localIdentifier)
            .bind(2, placed[i])
            .bind(3, asset.originalFileName)
            .bind(4, sizes[i])
            .bind(5, asset.video.duration)
            .bind(6, asset.video.width)
            .bind(7, asset.video.height)
            .bind(8, isoDate(asset.creationDate))
            .run();
        insertAsset.reset();
        assetIds[asset.localIdentifier] = db->lastInsertRowId();
      }

      SQLiteStatement findAlbum(handle, "SELECT id FROM albums WHERE local_identifier = ?1");
      SQLiteStatement findAsset(handle, "SELECT id FROM assets WHERE local_identifier = ?1");
      SQLiteStatement insertMember(handle, "INSERT OR IGNORE INTO album_assets (album_id, asset_id) VALUES (?1, ?2)");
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
        }
      }
    } catch (const Failure& failure) {
      return fail(failure);
    }
    steps.reached();
    return nullptr;
  }
};

SQLitePhotoLibrary::SQLitePhotoLibrary(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  std::lock_guard lock(impl_->mutex);
  impl_->ensureOpen();
}

SQLitePhotoLibrary::~SQLitePhotoLibrary() = default;

ErrorRef SQLitePhotoLibrary::openError() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->damage ? impl_->damage : (impl_->db ? nullptr : impl_->openError);
}

const std::string& SQLitePhotoLibrary::folder() const { return impl_->options.folder; }

PhotoAuthorizationStatus SQLitePhotoLibrary::authorizationStatus() {
  return impl_->storedStatus(impl_->options.bundleId, nullptr);
}

void SQLitePhotoLibrary::requestAuthorization(std::function<void(PhotoAuthorizationStatus)> handler) {
  auto work = [impl = impl_, handler = std::move(handler)] { handler(impl->decide()); };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();  // no thread to be had: answering late on this one beats never answering
  }
}

ErrorRef SQLitePhotoLibrary::performChangesAndWait(const PhotoChangeBlock& block) {
  // A block that performs another block would wait for itself.
  thread_local bool insideBlock = false;
  if (insideBlock) {
    return LibraryError::make(LibraryError::invalidRequest,
                              "A change block cannot be performed from inside another change block");
  }
  PhotoChangeSession session([impl = impl_.get()](const std::string& id) { return impl->albumExists(id); },
                             [impl = impl_.get()](const std::string& title) { return impl->knownAlbums(title); });
  {
    struct Inside {
      Inside() { insideBlock = true; }
      ~Inside() { insideBlock = false; }
    } inside;
    block(session);
  }
  PhotoChangeSet changes = session.finish();

  std::lock_guard lock(impl_->mutex);
  if (ErrorRef error = impl_->ensureOpen()) return error;
  if (changes.empty()) return nullptr;
  return impl_->apply(changes);
}

std::vector<PhotoAssetCollection> SQLitePhotoLibrary::fetchAssetCollectionsWithTitle(const std::string& title) {
  std::lock_guard lock(impl_->mutex);
  std::vector<PhotoAssetCollection> albums;
  ErrorRef error = impl_->run([&](SQLiteConnection& connection) {
    SQLiteStatement query(connection.handle(),
                          "SELECT local_identifier, title FROM albums WHERE title = ?1 ORDER BY id");
    query.bind(1, title);
    while (query.step()) albums.push_back({query.text(0), query.text(1)});
  });
  if (!error && albums.empty()) {
    impl_->titlesFoundMissing.insert(title);
  } else {
    impl_->titlesFoundMissing.erase(title);
  }
  return albums;
}

std::vector<PhotoAssetCollection> SQLitePhotoLibrary::fetchAssetCollectionsWithLocalIdentifiers(
    const std::vector<std::string>& identifiers) {
  std::lock_guard lock(impl_->mutex);
  std::vector<PhotoAssetCollection> albums;
  ErrorRef error = impl_->run([&](SQLiteConnection& connection) {
    SQLiteStatement query(connection.handle(), "SELECT local_identifier, title FROM albums WHERE local_identifier = ?1");
    for (const auto& identifier : identifiers) {
      query.reset();
      if (query.bind(1, identifier).step()) albums.push_back({query.text(0), query.text(1)});
    }
  });
  if (error) albums.clear();
  return albums;
}

int64_t SQLitePhotoLibrary::countAssetsInAssetCollection(const PhotoAssetCollection& collection,
                                                         const std::string& localIdentifier) {
  std::lock_guard lock(impl_->mutex);
  int64_t count = 0;
  impl_->run([&](SQLiteConnection& connection) {
    SQLiteStatement query(connection.handle(),
                          "SELECT count(*) FROM album_assets m JOIN albums al ON al.id = m.album_id "
                          "JOIN assets a ON a.id = m.asset_id WHERE al.local_identifier = ?1 AND a.local_identifier = ?2");
    if (query.bind(1, collection.localIdentifier).bind(2, localIdentifier).step()) count = query.integer(0);
  });
  return count;
}

PhotoAuthorizationStatus SQLitePhotoLibrary::authorizationStatus(const std::string& bundleId, ErrorRef* error) {
  return impl_->storedStatus(bundleId, error);
}

ErrorRef SQLitePhotoLibrary::setAuthorizationStatus(const std::string& bundleId, PhotoAuthorizationStatus status) {
  return impl_->storeStatus(bundleId, status);
}

ErrorRef SQLitePhotoLibrary::listAlbums(std::vector<AlbumInfo>& albums) {
  std::lock_guard lock(impl_->mutex);
  albums.clear();
  ErrorRef error = impl_->run([&](SQLiteConnection& connection) {
    SQLiteStatement query(connection.handle(),
                          "SELECT al.local_identifier, al.title, "
                          "(SELECT count(*) FROM album_assets m WHERE m.album_id = al.id) FROM albums al ORDER BY al.id");
    while (query.step()) albums.push_back({query.text(0), query.text(1), query.integer(2)});
  });
  if (error) albums.clear();
  return error;
}

ErrorRef SQLitePhotoLibrary::listAssets(const std::optional<std::string>& albumTitle, std::vector<AssetInfo>& assets) {
  std::lock_guard lock(impl_->mutex);
  assets.clear();
  ErrorRef error = impl_->run([&](SQLiteConnection& connection) {
    // One read transaction, so that assets and their albums come from one moment.
    connection.exec("BEGIN");
    std::string sql =
        "SELECT id, local_identifier, file_name, byte_size, duration, width, height, creation_date, "
        "original_file_name FROM assets";
    if (albumTitle) {
      sql += " WHERE id IN (SELECT m.asset_id FROM album_assets m JOIN albums al ON al.id = m.album_id "
             "WHERE al.title = ?1)";
    }
    sql += " ORDER BY id";
    SQLiteStatement query(connection.handle(), sql);
    if (albumTitle) query.bind(1, *albumTitle);
    std::map<int64_t, size_t> indexById;
    while (query.step()) {
      AssetInfo info;
      info.localIdentifier = query.text(1);
      info.path = impl_->store.pathOf(query.text(2));
      info.bytes = query.integer(3);
      info.duration = query.real(4);
      info.width = query.integer(5);
      info.height = query.integer(6);
      info.creationDate = query.text(7);
      info.originalFileName = query.text(8);
      indexById[query.integer(0)] = assets.size();
      assets.push_back(std::move(info));
    }
    SQLiteStatement titles(connection.handle(),
                           "SELECT m.asset_id, al.title FROM album_assets m JOIN albums al ON al.id = m.album_id "
                           "ORDER BY al.id");
    while (titles.step()) {
      if (auto it = indexById.find(titles.integer(0)); it != indexById.end()) {
        assets[it->second].albums.push_back(titles.text(1));
      }
    }
    connection.exec("COMMIT");
  });
  if (error) assets.clear();
  return error;
}

SQLitePhotoLibrary::IntegrityReport SQLitePhotoLibrary::integrityCheck() {
  std::lock_guard lock(impl_->mutex);
  IntegrityReport report;
  auto& problems = report.problems;
  ErrorRef error = impl_->run([&](SQLiteConnection& connection) {
    // With the write lock no other process is placing a file.
    connection.exec("BEGIN IMMEDIATE");
    SQLiteStatement check(connection.handle(), "PRAGMA integrity_check");
    while (check.step()) {
      if (check.text(0) != "ok") problems.push_back("The database reports: " + check.text(0));
    }
    SQLiteStatement keys(connection.handle(), "PRAGMA foreign_key_check");
    while (keys.step()) {
      problems.push_back("A row of " + keys.text(0) + " refers to a missing " + keys.text(2) + " (row " +
                         std::to_string(keys.integer(1)) + ")");
    }
    std::map<std::string, int64_t> rows;
    SQLiteStatement files(connection.handle(), "SELECT file_name, byte_size, local_identifier FROM assets");
    while (files.step()) {
      std::string name = files.text(0);
      rows[name] = files.integer(1);
      std::error_code ec;
      std::string path = impl_->store.pathOf(name);
      if (!std::filesystem::is_regular_file(path, ec)) {
        problems.push_back("The asset " + files.text(2) + " has no file: " + path);
      } else if (auto size = std::filesystem::file_size(path, ec); ec || static_cast<int64_t>(size) != files.integer(1)) {
        problems.push_back("The file of the asset " + files.text(2) + " does not have its recorded size: " + path);
      }
    }
    std::vector<std::string> entries, regular;
    if (ErrorRef listing = impl_->store.list(entries, regular)) {
      problems.push_back(listing->localizedDescription);
    }
    for (const auto& name : entries) {
      if (rows.count(name) == 0) problems.push_back("A file has no asset: " + impl_->store.pathOf(name));
    }
    connection.exec("ROLLBACK");
  });
  if (error) problems.push_back(error->localizedDescription);
  return report;
}

std::string SQLitePhotoLibrary::defaultFolder(const std::optional<std::string>& option) {
  if (option && !option->empty()) return *option;
  if (std::string library = environment("NUVREL_PHOTO_LIBRARY"); !library.empty()) return library;
  return XDGDirectories::dataHome() + "/nuvrel/PhotoLibrary";
}

}  // namespace nuvrel
