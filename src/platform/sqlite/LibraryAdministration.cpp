#include "platform/sqlite/LibraryAdministration.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "platform/sqlite/SQLiteStatement.h"
#include "platform/sqlite/SQLiteTransaction.h"

namespace nuvrel {

LibraryAdministration::LibraryAdministration(LibraryDatabase& database) : database_(database) {}

ErrorRef LibraryAdministration::listAlbums(std::vector<SQLitePhotoLibrary::AlbumInfo>& albums) {
  MutexLock lock(database_.mutex());
  albums.clear();
  ErrorRef error = database_.run([&](SQLiteConnection& connection) {
    SQLiteStatement query(connection.handle(),
                          "SELECT al.local_identifier, al.title, "
                          "(SELECT count(*) FROM album_assets m WHERE m.album_id = al.id) FROM albums al ORDER BY al.id");
    while (query.step()) albums.push_back({query.text(0), query.text(1), query.integer(2)});
  });
  if (error) albums.clear();
  return error;
}

ErrorRef LibraryAdministration::listAssets(const std::optional<std::string>& albumTitle,
                                           std::vector<SQLitePhotoLibrary::AssetInfo>& assets) {
  MutexLock lock(database_.mutex());
  assets.clear();
  const AssetStore& store = database_.assets();
  ErrorRef error = database_.run([&](SQLiteConnection& connection) {
    // One read transaction, so that assets and their albums come from one moment.
    SQLiteTransaction snapshot(connection);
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
      SQLitePhotoLibrary::AssetInfo info;
      info.localIdentifier = query.text(1);
      info.path = store.pathOf(query.text(2));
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
    snapshot.commit();
  });
  if (error) assets.clear();
  return error;
}

SQLitePhotoLibrary::IntegrityReport LibraryAdministration::integrityCheck() {
  MutexLock lock(database_.mutex());
  SQLitePhotoLibrary::IntegrityReport report;
  auto& problems = report.problems;
  const AssetStore& store = database_.assets();
  ErrorRef error = database_.run([&](SQLiteConnection& connection) {
    // With the write lock no other process is placing a file.
    SQLiteTransaction writeLock(connection, SQLiteTransaction::Behavior::immediate);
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
      std::string path = store.pathOf(name);
      if (!std::filesystem::is_regular_file(path, ec)) {
        problems.push_back("The asset " + files.text(2) + " has no file: " + path);
      } else if (auto size = std::filesystem::file_size(path, ec); ec || static_cast<int64_t>(size) != files.integer(1)) {
        problems.push_back("The file of the asset " + files.text(2) + " does not have its recorded size: " + path);
      }
    }
    std::vector<std::string> entries, regular;
    if (ErrorRef listing = store.list(entries, regular)) {
      problems.push_back(listing->localizedDescription);
    }
    for (const auto& name : entries) {
      if (rows.count(name) == 0) problems.push_back("A file has no asset: " + store.pathOf(name));
    }
    // The check only reads: it held the write lock to keep other writers out.
    writeLock.rollback();
  });
  if (error) problems.push_back(error->localizedDescription);
  return report;
}

}  // namespace nuvrel
