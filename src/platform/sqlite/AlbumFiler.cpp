// SPDX-License-Identifier: MIT
#include "platform/sqlite/AlbumFiler.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "platform/FileName.h"
#include "platform/sqlite/LibraryError.h"
#include "platform/sqlite/SQLiteStatement.h"

namespace nuvrel {
namespace {

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

AlbumFiler::AlbumFiler(SQLiteConnection& connection, const AssetStore& store, const VideosFolder& videos,
                       const PlacementJournal& journal, bool deferLinks)
    : connection_(connection), store_(store), videos_(videos), journal_(journal), deferLinks_(deferLinks) {}

std::string AlbumFiler::folderNameOf(int64_t albumId) {
  SQLiteStatement album(connection_, "SELECT title, folder_name IS NULL, folder_name FROM albums WHERE id = ?1");
  album.bind(1, albumId).step();
  // The album's folder stays its own while it is a folder; once something else of the user's is
  // at its name (they replaced it with a file), the album's next files go to a folder anew.
  if (album.integer(1) == 0 && VideosFolder::canHoldAlbum(videos_.albumPath(album.text(2)))) return album.text(2);

  // Two titles that show alike ("a/b" and "a_b") get folders of their own. A folder of the
  // name that no album has is used: it may be the user's, and their files in it stay. A name
  // where the user keeps anything but a folder (a file, a dangling link, a FIFO) is skipped.
  std::set<std::string> taken;
  SQLiteStatement names(connection_, "SELECT folder_name FROM albums WHERE folder_name IS NOT NULL");
  while (names.step()) taken.insert(names.text(0));
  const std::string base = VideosFolder::folderNameFor(album.text(0));
  std::string name = base;
  for (int64_t number = 2; taken.count(name) || !VideosFolder::canHoldAlbum(videos_.albumPath(name)); ++number) {
    name = variantName(base, number);
  }
  SQLiteStatement store(connection_, "UPDATE albums SET folder_name = ?1 WHERE id = ?2");
  store.bind(1, name).bind(2, albumId).run();
  return name;
}

int64_t AlbumFiler::firstVariantFor(const std::vector<std::string>& folders, const std::string& fileName) {
  // Every variant "stem (n).ext" of the name starts with "stem (": rows naming such paths are
  // one range of the index on file_path, counted by one query per spelling of the folder.
  const std::string second = variantName(fileName, 2);
  const std::string stem = second.substr(0, second.rfind(" (2)") + 2);
  SQLiteStatement count(connection_, "SELECT count(*) FROM album_assets WHERE file_path >= ?1 AND file_path < ?2");
  int64_t held = 0;
  for (const auto& folder : folders) {
    const std::string low = folder + "/" + stem;
    std::string high = low;
    high.back() = static_cast<char>('(' + 1);
    count.reset();
    count.bind(1, low).bind(2, high).step();
    held += count.integer(0);
  }
  return held + 2;
}

std::string AlbumFiler::sourceOf(int64_t assetId, int64_t& layout, std::string& waitingName,
                                 std::string& originalName) {
  SQLiteStatement asset(connection_,
                        "SELECT layout, file_name, original_file_name FROM assets WHERE id = ?1");
  asset.bind(1, assetId).step();
  layout = asset.integer(0);
  waitingName = asset.text(1);
  originalName = asset.text(2);
  if (layout != 2) {
    const std::string path = store_.pathOf(waitingName);
    return isRegularFile(path) ? path : std::string();
  }
  SQLiteStatement files(connection_,
                        "SELECT file_path FROM album_assets WHERE asset_id = ?1 AND file_path IS NOT NULL ORDER BY id");
  files.bind(1, assetId);
  while (files.step()) {
    if (isRegularFile(files.text(0))) return files.text(0);
  }
  return {};
}

ErrorRef AlbumFiler::file(int64_t membershipId, int64_t albumId, int64_t assetId, Filed& filed, Arriving* arriving) {
  int64_t layout = 2;
  std::string waitingName, originalName;
  std::string source;
  if (arriving) {
    source = arriving->source;
    originalName = arriving->originalName;
  } else {
    source = sourceOf(assetId, layout, waitingName, originalName);
    if (source.empty()) return nullptr;
  }

  const std::string folderName = folderNameOf(albumId);
  const std::string fileName = VideosFolder::fileNameFor(originalName);
  // A video arriving from outside the library may be private (a download is 0600); the files
  // the library places get the user's usual permissions, as a file they saved themselves would.
  if (arriving && deferLinks_) {
    PendingLink link{source, folderName, fileName, {}, membershipId};
    std::string folder;
    if (ErrorRef error = videos_.makeAlbumFolder(folderName, folder, filed.madeFolders)) return error;
    if (auto name = VideosFolder::freeName(folder, fileName, nameChoiceFor(folderName, fileName))) {
      link.path = folder + "/" + *name;
      // Recorded now, so that the next save of the group into this folder takes another name.
      SQLiteStatement record(connection_, "UPDATE album_assets SET file_path = ?1 WHERE id = ?2");
      record.bind(1, link.path).bind(2, membershipId).run();
      filed.pending.push_back(std::move(link));
      return nullptr;
    }
    // Every name tried is taken: place() reports it.
  }
  const auto permissions = arriving ? VideosFolder::Permissions::user : VideosFolder::Permissions::kept;
  if (ErrorRef error = placeNow(source, folderName, fileName, permissions, membershipId, filed)) return error;
  if (layout == 1) {
    SQLiteStatement settle(connection_, "UPDATE assets SET layout = 2 WHERE id = ?1");
    settle.bind(1, assetId).run();
    filed.waitingFiles.push_back(waitingName);
  }
  return nullptr;
}

VideosFolder::NameChoice AlbumFiler::nameChoiceFor(const std::string& folderName, const std::string& fileName) {
  // Paths that rows name stay theirs even when the user has deleted the file: a new video
  // there would pass for the old asset. Asked name by name (an index finds each), not read
  // for the whole album: a save looks at the few names it tries. Rows written while the videos
  // folder was stored under another spelling name it by that spelling.
  VideosFolder::NameChoice names;
  names.taken = [this, folders = videos_.albumPathSpellings(folderName)](const std::string& name) {
    SQLiteStatement named(connection_, "SELECT 1 FROM album_assets WHERE file_path = ?1 LIMIT 1");
    for (const auto& folder : folders) {
      named.reset();
      if (named.bind(1, folder + "/" + name).step()) return true;
    }
    return false;
  };
  names.firstVariant = firstVariantFor(videos_.albumPathSpellings(folderName), fileName);
  return names;
}

ErrorRef AlbumFiler::placeNow(const std::string& source, const std::string& folderName, const std::string& fileName,
                              VideosFolder::Permissions permissions, int64_t membershipId, Filed& filed) {
  std::string placed;
  ErrorRef error = videos_.place(source, folderName, fileName, nameChoiceFor(folderName, fileName), journal_,
                                 permissions, placed, filed.madeFolders);
  if (error) return error;
  filed.placed.push_back(placed);
  SQLiteStatement record(connection_, "UPDATE album_assets SET file_path = ?1 WHERE id = ?2");
  record.bind(1, placed).bind(2, membershipId).run();
  return nullptr;
}

ErrorRef AlbumFiler::linkPending(const PendingLink& link, Filed& filed) {
  const auto outcome = VideosFolder::linkDurably(link.source, link.path, VideosFolder::Permissions::user);
  if (outcome.error == 0) {
    filed.placed.push_back(link.path);
    return nullptr;
  }
  if (outcome.linked || (outcome.error != EEXIST && !VideosFolder::copiesAfter(outcome.error))) {
    return LibraryError::fromErrno(outcome.error, "save the video", link.path);
  }
  return placeNow(link.source, link.folderName, link.fileName, VideosFolder::Permissions::user, link.membershipId,
                  filed);
}

}  // namespace nuvrel
