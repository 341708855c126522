// SPDX-License-Identifier: MIT
#include "platform/sqlite/LibraryReader.h"

#include "platform/sqlite/SQLiteStatement.h"

namespace nuvrel {

// Answers look-ups of albums and assets with one short query each, run under the database mutex
// through LibraryDatabase::run, which opens the library when needed. Callers get plain results,
// not errors. The title look-up and knownAlbums also share titlesFoundMissing_, guarded by that
// same mutex: the first records a title without albums, the second uses that record up.
LibraryReader::LibraryReader(LibraryDatabase& database) : database_(database) {}

std::vector<PhotoAssetCollection> LibraryReader::fetchAssetCollectionsWithTitle(const std::string& title) {
  MutexLock lock(database_.mutex());
  std::vector<PhotoAssetCollection> albums;
  ErrorRef error = database_.run([&](SQLiteConnection& connection) {
    SQLiteStatement query(connection,
                          "SELECT local_identifier, title FROM albums WHERE title = ?1 ORDER BY id");
    query.bind(1, title);
    while (query.step()) albums.push_back({query.text(0), query.text(1)});
  });
  // Only a look-up that succeeded proves the title missing. A failed one also drops an older
  // record, since it no longer describes the last look-up.
  if (!error && albums.empty()) {
    titlesFoundMissing_.insert(title);
  } else {
    titlesFoundMissing_.erase(title);
  }
  return albums;
}

std::vector<PhotoAssetCollection> LibraryReader::fetchAssetCollectionsWithLocalIdentifiers(
    const std::vector<std::string>& identifiers) {
  MutexLock lock(database_.mutex());
  std::vector<PhotoAssetCollection> albums;
  ErrorRef error = database_.run([&](SQLiteConnection& connection) {
    SQLiteStatement query(connection, "SELECT local_identifier, title FROM albums WHERE local_identifier = ?1");
    // Results follow the order of the request: unknown identifiers are skipped, and one given
    // twice is found twice.
    for (const auto& identifier : identifiers) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
      // comes before each bind.
      query.reset();
      if (query.bind(1, identifier).step()) albums.push_back({query.text(0), query.text(1)});
    }
  });
  // A failure partway would leave the albums found so far, which would look like a complete
  // answer.
  if (error) albums.clear();
  return albums;
}

int64_t LibraryReader::countAssetsInAssetCollection(const PhotoAssetCollection& collection,
                                                    const std::string& localIdentifier) {
  MutexLock lock(database_.mutex());
  int64_t count = 0;
  database_.run([&](SQLiteConnection& connection) {
    // Both joins must match, so an unknown album, an unknown asset or an asset outside the album
    // counts 0.
    SQLiteStatement query(connection,
                          "SELECT count(*) FROM album_assets m JOIN albums al ON al.id = m.album_id "
                          "JOIN assets a ON a.id = m.asset_id WHERE al.local_identifier = ?1 AND a.local_identifier = ?2");
    if (query.bind(1, collection.localIdentifier).bind(2, localIdentifier).step()) count = query.integer(0);
  });
  return count;
}

std::vector<std::string> LibraryReader::fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers) {
  MutexLock lock(database_.mutex());
  std::vector<std::string> found;
  ErrorRef error = database_.run([&](SQLiteConnection& connection) {
    SQLiteStatement query(connection, "SELECT 1 FROM assets WHERE local_identifier = ?1");
    for (const auto& identifier : identifiers) {
      query.reset();
      if (query.bind(1, identifier).step()) found.push_back(identifier);
    }
  });
  if (error) found.clear();
  return found;
}

bool LibraryReader::albumExists(const std::string& localIdentifier) {
  MutexLock lock(database_.mutex());
  bool found = false;
  database_.run([&](SQLiteConnection& connection) {
    // The answer stays false when the library cannot be read, just as for an album that is not
    // there.
    SQLiteStatement query(connection, "SELECT 1 FROM albums WHERE local_identifier = ?1");
    found = query.bind(1, localIdentifier).step();
  });
  return found;
}

std::set<std::string> LibraryReader::knownAlbums(const std::string& title) {
  MutexLock lock(database_.mutex());
  std::set<std::string> known;
  // Say a look-up of "Trips" found nothing and another process then made that album: this returns
  // an empty set, so the new album does not pass for one already seen. The erase makes the next
  // call query the table.
  if (titlesFoundMissing_.erase(title) > 0) return known;
  database_.run([&](SQLiteConnection& connection) {
    SQLiteStatement query(connection, "SELECT local_identifier FROM albums WHERE title = ?1");
    query.bind(1, title);
    while (query.step()) known.insert(query.text(0));
  });
  return known;
}

}  // namespace nuvrel
