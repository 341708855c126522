// SPDX-License-Identifier: MIT
#include "platform/sqlite/LibraryAdministration.h"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "platform/sqlite/SQLiteStatement.h"
#include "platform/sqlite/SQLiteTransaction.h"

namespace nuvrel {
namespace {

// Lists a library's albums and assets, checks that its rows and files agree, and drops rows whose
// files are gone. The public methods take the database mutex and do their SQL inside run(), which
// opens the library if need be and turns a failure into the error they return or report. Whatever
// concerns files starts from filesOf(), which joins each asset to the paths its rows name; the
// disk is then asked whether those paths are regular files. The check compares in both directions,
// rows to files and folder listings back to rows, while repair() changes rows only and deletes no
// file.
bool isRegularFile(const std::string& path, int64_t* size = nullptr) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (size != nullptr) *size = static_cast<int64_t>(status.st_size);
  return true;
}

// The regular files directly in `folder`, as paths; none when it cannot be read.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> files;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (dirent* entry = ::readdir(dir)) {
    const std::string path = folder + "/" + entry->d_name;
    struct stat status {};
    // lstat does not follow links, so a symbolic link in the folder is left out, as are subfolders
    // and the "." and ".." entries. isRegularFile() uses stat and does accept a link that leads to
    // a regular file.
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) files.push_back(path);
  }
  ::closedir(dir);
  return files;
}

// Paths compared by what they name: the folder with its links resolved, and the entry's name in
// it. Rows may spell one file differently ("V/A/x", "V//A/x", "<link to V>/A/x") from the path
// a listing of its folder gives.
class Locations {
 public:
  // Only the folder part is resolved; the last component stays as spelled, so a file and a link to
  // it in one folder remain two locations. With V a real folder, "V//A/x" is split into "V//A" and
  // "/x", and gives the same key as "V/A/x". A path without a slash comes back unchanged.
  std::string of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return path;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    // Each folder is resolved once and remembered, so a thousand files of one album cost one
    // lookup. The answers are not refreshed, which is why an object should live no longer than one
    // check.
    auto [known, added] = folders_.try_emplace(folder);
    if (added) known->second = VideosFolder::canonicalDirectory(folder);
    return known->second + path.substr(slash);
  }

 private:
  std::map<std::string, std::string> folders_;
};

}  // namespace

LibraryAdministration::LibraryAdministration(LibraryDatabase& database) : database_(database) {}

// Album files are tried in the order of their membership rows: with the first gone and the second
// there, the second is shown. When all are gone the first is still given, so that a caller can say
// which path is missing.
std::string LibraryAdministration::Files::shownPath() const {
  if (layout != 2) return waitingPath;
  for (const auto& [album, path] : inAlbums) {
    if (isRegularFile(path)) return path;
  }
  return inAlbums.empty() ? std::string() : inAlbums.front().second;
}

// An asset of layout 2 counts as missing only when none of its album files is there, or when no
// row names one; losing one of two copies is not enough.
bool LibraryAdministration::Files::missing() const {
  const std::string path = shownPath();
  return path.empty() || !isRegularFile(path);
}

std::vector<LibraryAdministration::Files> LibraryAdministration::filesOf(SQLiteConnection& connection,
                                                                         const AssetStore& store) {
  std::vector<Files> all;
  std::map<int64_t, size_t> indexById;
  SQLiteStatement assets(connection,
                         "SELECT id, local_identifier, layout, file_name, byte_size FROM assets ORDER BY id");
  while (assets.step()) {
    indexById[assets.integer(0)] = all.size();
    // The values follow the order of the members of Files. The path in Assets is filled in for
    // every layout, but means something only when the layout is not 2.
    all.push_back({assets.integer(0), assets.text(1), assets.integer(2), store.pathOf(assets.text(3)),
                   assets.integer(4), {}});
  }
  SQLiteStatement files(connection,
                        "SELECT asset_id, id, file_path FROM album_assets WHERE file_path IS NOT NULL ORDER BY id");
  while (files.step()) {
    // A membership row whose asset does not exist is passed over here; integrityCheck() learns of
    // it from the foreign key check instead.
    if (auto it = indexById.find(files.integer(0)); it != indexById.end()) {
      // The number kept is the id of the album_assets row, not of the album: repair() deletes by
      // it.
      all[it->second].inAlbums.emplace_back(files.integer(1), files.text(2));
    }
  }
  return all;
}

ErrorRef LibraryAdministration::listAlbums(std::vector<SQLitePhotoLibrary::AlbumInfo>& albums) {
  MutexLock lock(database_.mutex());
  albums.clear();
  // The library's own object, which opening (inside run) fills in: read in the body.
  const VideosFolder& videos = database_.videos();
  ErrorRef error = database_.run([&](SQLiteConnection& connection) {
    // A single statement, so titles and counts come from one moment without a transaction around
    // it. An album whose folder_name is NULL, as those made under schema version 1 start out, gets
    // an empty folder path.
    SQLiteStatement query(connection,
                          "SELECT al.local_identifier, al.title, "
                          "(SELECT count(*) FROM album_assets m WHERE m.album_id = al.id), al.folder_name IS NULL, "
                          "al.folder_name FROM albums al ORDER BY al.id");
    while (query.step()) {
      std::string folder = query.integer(3) ? std::string() : videos.albumPath(query.text(4));
      albums.push_back({query.text(0), query.text(1), query.integer(2), std::move(folder)});
    }
  });
  // A failure part way through the rows would otherwise leave the caller a partial list.
  if (error) albums.clear();
  return error;
}

ErrorRef LibraryAdministration::listAssets(const std::optional<std::string>& albumTitle,
                                           std::vector<SQLitePhotoLibrary::AssetInfo>& assets) {
  MutexLock lock(database_.mutex());
  assets.clear();
  const AssetStore& store = database_.assets();
  ErrorRef error = database_.run([&](SQLiteConnection& connection) {
    // One read transaction, so that assets, their files and their albums come from one moment.
    SQLiteTransaction snapshot(connection);
    std::map<int64_t, Files> filesById;
    for (auto& files : filesOf(connection, store)) filesById[files.id] = std::move(files);
    std::string sql =
        "SELECT id, local_identifier, byte_size, duration, width, height, creation_date, "
        "original_file_name FROM assets";
    if (albumTitle) {
      // Titles are not unique, so several albums may match. IN rather than a join gives an asset
      // that is in two of them once.
      sql += " WHERE id IN (SELECT m.asset_id FROM album_assets m JOIN albums al ON al.id = m.album_id "
             "WHERE al.title = ?1)";
    }
    sql += " ORDER BY id";
    SQLiteStatement query(connection, sql);
    if (albumTitle) query.bind(1, *albumTitle);
    std::map<int64_t, size_t> indexById;
    while (query.step()) {
      SQLitePhotoLibrary::AssetInfo info;
      info.localIdentifier = query.text(1);
      // The id is always found: both queries read the assets table within the same snapshot.
      const Files& files = filesById[query.integer(0)];
      info.path = files.shownPath();
      info.missing = files.missing();
      info.bytes = query.integer(2);
      info.duration = query.real(3);
      info.width = query.integer(4);
      info.height = query.integer(5);
      info.creationDate = query.text(6);
      info.originalFileName = query.text(7);
      indexById[query.integer(0)] = assets.size();
      assets.push_back(std::move(info));
    }
    SQLiteStatement titles(connection,
                           "SELECT m.asset_id, al.title FROM album_assets m JOIN albums al ON al.id = m.album_id "
                           "ORDER BY al.id");
    while (titles.step()) {
      // This query reads the memberships of the whole library, so those of assets that the title
      // filter left out are skipped. A listed asset gets the titles of all its albums, not just
      // the one asked for, oldest album first.
      if (auto it = indexById.find(titles.integer(0)); it != indexById.end()) {
        assets[it->second].albums.push_back(titles.text(1));
      }
    }
    snapshot.commit();
  });
  if (error) assets.clear();
  return error;
}

SQLitePhotoLibrary::IntegrityReport LibraryAdministration::integrityCheck() {
  MutexLock lock(database_.mutex());
  SQLitePhotoLibrary::IntegrityReport report;
  const AssetStore& store = database_.assets();
  // The library's own object, which opening (inside run) fills in: read in the body.
  const VideosFolder& videos = database_.videos();
  ErrorRef error = database_.run([&](SQLiteConnection& connection) {
    // With the write lock no other process is placing a file.
    SQLiteTransaction writeLock(connection, SQLiteTransaction::Behavior::immediate);
    SQLiteStatement check(connection, "PRAGMA integrity_check");
    while (check.step()) {
      if (check.text(0) != "ok") report.problems.push_back("The database reports: " + check.text(0));
    }
    SQLiteStatement keys(connection, "PRAGMA foreign_key_check");
    while (keys.step()) {
      report.problems.push_back("A row of " + keys.text(0) + " refers to a missing " + keys.text(2) + " (row " +
                                std::to_string(keys.integer(1)) + ")");
    }
    std::set<std::string> named;  // as Locations give them
    Locations locations;
    for (const auto& files : filesOf(connection, store)) {
      if (files.layout != 2) {
        // Entered before the file is looked at, since the set holds what rows name, whether or not
        // it exists. The stray searches below need it complete, so this loop must run first.
        named.insert(locations.of(files.waitingPath));
        int64_t size = 0;
        if (!isRegularFile(files.waitingPath, &size)) {
          report.missing.push_back("The asset " + files.localIdentifier + " has no file: " + files.waitingPath);
        } else if (size != files.bytes) {
          // Assets is the library's own folder: nobody else writes there.
          report.problems.push_back("The file of the asset " + files.localIdentifier +
                                    " does not have its recorded size: " + files.waitingPath);
        }
      }
      for (const auto& [album, path] : files.inAlbums) {
        named.insert(locations.of(path));
        if (!isRegularFile(path)) {
          report.missing.push_back("The file of the asset " + files.localIdentifier + " is gone: " + path);
        }
      }
    }
    std::vector<std::string> entries, regular;
    if (ErrorRef listing = store.list(entries, regular)) report.problems.push_back(listing->localizedDescription);
    for (const auto& name : entries) {
      if (!named.count(locations.of(store.pathOf(name)))) report.strays.push_back("A file is no asset's: " + store.pathOf(name));
    }
    // Only folders that an album row names are searched, and only the files directly in them.
    SQLiteStatement folders(connection, "SELECT folder_name FROM albums WHERE folder_name IS NOT NULL");
    while (folders.step()) {
      for (const auto& path : filesIn(videos.albumPath(folders.text(0)))) {
        if (!named.count(locations.of(path))) report.strays.push_back("A file is no asset's: " + path);
      }
    }
    SQLiteStatement alone(connection,
                          "SELECT local_identifier, file_name FROM assets a WHERE NOT EXISTS "
                          "(SELECT 1 FROM album_assets m WHERE m.asset_id = a.id) ORDER BY id");
    while (alone.step()) {
      report.unfiled.push_back("The video " + alone.text(0) + " is in no album: " + store.pathOf(alone.text(1)));
    }
    // The check only reads: it held the write lock to keep other writers out.
    writeLock.rollback();
  });
  // What was found before the failure stays in the report, with the error added as one more
  // problem.
  if (error) report.problems.push_back(error->localizedDescription);
  return report;
}

ErrorRef LibraryAdministration::repair(SQLitePhotoLibrary::RepairReport& report) {
  MutexLock lock(database_.mutex());
  report = {};
  const AssetStore& store = database_.assets();
  return database_.run([&](SQLiteConnection& connection) {
    SQLiteTransaction transaction(connection, SQLiteTransaction::Behavior::immediate);
    SQLiteStatement dropMembership(connection, "DELETE FROM album_assets WHERE id = ?1");
    SQLiteStatement dropAsset(connection, "DELETE FROM assets WHERE id = ?1");
    // filesOf() has read all its rows into memory before the first delete, so no query is still
    // running over the tables being changed.
    for (const auto& files : filesOf(connection, store)) {
      if (files.missing()) {
        dropAsset.reset();
        // The memberships go with the asset through ON DELETE CASCADE, which depends on
        // foreign_keys being ON for the connection, and are not counted. An asset with two album
        // files, both gone, adds 1 to assetsDropped and 0 to membershipsDropped; with one gone it
        // is the other way round.
        dropAsset.bind(1, files.id).run();
        ++report.assetsDropped;
        continue;
      }
      for (const auto& [membership, path] : files.inAlbums) {
        if (isRegularFile(path)) continue;
        // A statement that has run must be reset before SQLite accepts a new binding.
        dropMembership.reset();
        dropMembership.bind(1, membership).run();
        ++report.membershipsDropped;
      }
    }
    transaction.commit();
  });
}

}  // namespace nuvrel
