// SPDX-License-Identifier: MIT
// Where saved videos land: album folders of the library's videos folder, named after the album
// titles, holding real files under their original names. The folders are the user's: their own
// files are never replaced, and what they delete or rename never breaks the library.

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include "LibraryTest.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

class AlbumFolderTest : public LibraryTest {
 protected:
  // The saver's path: the asset, the album (found or made), the membership, each a block.
  static std::string saveInto(PhotoLibrary& library, const std::string& source, const std::string& title,
                              const std::optional<std::string>& originalName = std::nullopt) {
    std::string identifier;
    EXPECT_EQ(library.performChangesAndWait([&](PhotoChangeRequests& changes) {
      auto request = changes.creationRequestForAssetFromVideo(URL::fileURL(source));
      ASSERT_NE(request, nullptr);
      if (originalName) request->setOriginalFilename(*originalName);
      identifier = request->placeholderForCreatedAsset()->localIdentifier();
    }),
              nullptr);
    auto found = library.fetchAssetCollectionsWithTitle(title);
    PhotoAssetCollection album = found.empty() ? makeAlbum(library, title) : found.front();
    EXPECT_EQ(addToAlbum(library, album, {identifier}), nullptr);
    return identifier;
  }

  static void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
};

TEST_F(AlbumFolderTest, ASaveIsARealVideoInItsAlbumFolderWithTheUsersPermissions) {
  // A block that makes the asset and files it places the video straight in the album folders
  // (a hard link to the download itself); a block of its own leaves it waiting in Assets first.
  const struct {
    const char* name;
    bool oneBlock;
    bool symlink;  // the block is given a symbolic link to the download
    std::vector<std::string> albums;
  } cases[] = {
      {"asset, then album", false, false, {"Holiday 2026"}},
      {"one block", true, false, {"Holiday 2026"}},
      {"one block, a symbolic link", true, true, {"Holiday 2026"}},
      {"one block, two albums", true, false, {"Holiday 2026", "Beach"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(libraryFolder());
    const mode_t before = ::umask(027);
    auto library = open();
    const std::string source = sourceVideo("download.mp4");
    ::chmod(source.c_str(), 0600);  // as a finished download is
    const std::string given = c.symlink ? source + ".link" : source;
    if (c.symlink) fs::create_symlink(source, given);
    if (c.oneBlock) {
      std::vector<PhotoAssetCollection> albums;
      for (const auto& title : c.albums) albums.push_back(makeAlbum(*library, title));
      ASSERT_EQ(library->performChangesAndWait([&](PhotoChangeRequests& changes) {
        auto request = changes.creationRequestForAssetFromVideo(URL::fileURL(given));
        ASSERT_NE(request, nullptr);
        request->setOriginalFilename("beach.mp4");
        for (const auto& album : albums) {
          changes.changeRequestForAssetCollection(album)->addAssets({*request->placeholderForCreatedAsset()});
        }
      }),
                nullptr);
    } else {
      saveInto(*library, given, c.albums.front(), "beach.mp4");
    }
    ::umask(before);

    struct stat downloaded {};
    ASSERT_EQ(::stat(source.c_str(), &downloaded), 0);
    for (const auto& title : c.albums) {
      SCOPED_TRACE(title);
      const std::string path = albumFolder(title) + "/beach.mp4";
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
      EXPECT_TRUE(TestVideos::ffprobeReadable(path));
      struct stat status {};
      ASSERT_EQ(::stat(path.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0640u);
      EXPECT_EQ(status.st_ino, downloaded.st_ino);
      auto listed = assets(*library, title);
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].path, albumFolder(c.albums.front()) + "/beach.mp4");
      EXPECT_FALSE(listed[0].missing);
      EXPECT_EQ(listed[0].originalFileName, "beach.mp4");
      EXPECT_EQ(listed[0].bytes, static_cast<int64_t>(downloaded.st_size));
    }
    EXPECT_EQ(albums(*library).at(0).folder, albumFolder(c.albums.front()));
    EXPECT_TRUE(assetFiles().empty());
    const auto report = library->integrityCheck();
    EXPECT_TRUE(report.ok() && report.missing.empty() && report.strays.empty());
    EXPECT_TRUE(fs::exists(given));
  }
}

TEST_F(AlbumFolderTest, NamesAreMadeUniqueAndNeverReplaceTheUsersFiles) {
  writeText(albumFolder("Holiday") + "/beach (2).mp4", "the user's own");
  fs::create_directories(albumFolder("Holiday") + "/beach (3).mp4");  // a folder of the user's
  auto library = open();
  // Two saves of one name give "beach.mp4" and the next free variant.
  for (int i = 0; i < 3; ++i) saveInto(*library, sourceVideo(), "Holiday", "beach.mp4");

  EXPECT_EQ(albumFiles("Holiday"),
            (std::vector<std::string>{"beach (2).mp4", "beach (3).mp4", "beach (4).mp4", "beach (5).mp4", "beach.mp4"}));
  EXPECT_EQ(readFile(albumFolder("Holiday") + "/beach (2).mp4"), "the user's own");
  EXPECT_TRUE(fs::is_directory(albumFolder("Holiday") + "/beach (3).mp4"));
  EXPECT_EQ(assets(*library, "Holiday").size(), 3u);
  // The user's file is reported as no asset's, and left where it is.
  auto report = library->integrityCheck();
  EXPECT_TRUE(report.ok());
  ASSERT_EQ(report.strays.size(), 1u);
  EXPECT_NE(report.strays[0].find("beach (2).mp4"), std::string::npos) << report.strays[0];
}

TEST_F(AlbumFolderTest, TitlesBecomeVisibleFolderNamesOfTheirOwn) {
  const std::string longTitle = std::string(250, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9";  // 256 bytes
  const std::string longFolder = std::string(250, 'x') + "\xC3\xA9\xC3\xA9";       // cut before the last é
  struct Case {
    std::string title;
    std::string folder;
  };
  // In order: later titles meet the folders of earlier ones.
  const Case cases[] = {
      {"AC/DC", "AC_DC"},
      {"AC_DC", "AC_DC (2)"},
      {"..", "__"},
      {".", "_"},
      {".hidden", "_hidden"},
      {"...", "___"},
      {"", "_"  " (2)"},
      {"Line\nbreak", "Line_break"},
      {"Ünïcødé 写真", "Ünïcødé 写真"},
      {longTitle, longFolder},
      {std::string(255, 'y'), std::string(255, 'y')},
      {std::string(255, 'y') + "z", std::string(251, 'y') + " (2)"},
  };
  auto library = open();
  for (const auto& c : cases) {
    saveInto(*library, sourceVideo(), c.title, "clip.mp4");
    EXPECT_TRUE(fs::is_regular_file(albumFolder(c.folder) + "/clip.mp4")) << "title \"" << c.title << "\"";
  }
  // Nothing landed outside the videos folder, or hidden in it.
  for (const auto& entry : fs::directory_iterator(videosFolder())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(videosFolder()), fs::directory_iterator()),
            static_cast<long>(std::size(cases)));
  EXPECT_EQ(temp_.entries(libraryFolder()),
            (std::vector<std::string>{"Assets", "Library.sqlite", "Library.sqlite-shm", "Library.sqlite-wal",
                                      "Placing.journal", "Videos"}));
}

TEST_F(AlbumFolderTest, AnythingButAFolderAtAnAlbumsNameIsTheUsersAndSkipped) {
  // What the user keeps at "Videos/Notes", made before the album's first save or, once the
  // album has its folder, in place of that folder.
  const struct {
    const char* name;
    std::function<void(const std::string& at)> make;
    std::string folder;  // where the album's next video lands
  } cases[] = {
      {"a file", [](const std::string& at) { writeText(at, "the user's notes"); }, "Notes (2)"},
      {"a dangling link", [](const std::string& at) { fs::create_symlink(at + ".nowhere", at); }, "Notes (2)"},
      {"a link to a file",
       [](const std::string& at) {
         writeText(at + ".txt", "the user's notes");
         fs::create_symlink(at + ".txt", at);
       },
       "Notes (2)"},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "Notes (2)"},
      // A link to a folder is a folder to the user: the album's videos go where it leads.
      {"a link to a folder",
       [](const std::string& at) {
         fs::create_directories(at + ".real");
         fs::create_symlink(at + ".real", at);
       },
       "Notes"},
  };
  for (const bool replacesTheFolder : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (replacesTheFolder ? ", in place of the album's folder" : ""));
      fs::remove_all(libraryFolder());
      auto library = open();
      const std::string at = albumFolder("Notes");
      if (replacesTheFolder) {
        saveInto(*library, sourceVideo(), "Notes", "first.mp4");
        fs::rename(at, videosFolder() + "/Moved");
      }
      fs::create_directories(videosFolder());
      c.make(at);
      const auto before = fs::symlink_status(at).type();

      saveInto(*library, sourceVideo(), "Notes", "clip.mp4");
      saveInto(*library, sourceVideo(), "Notes", "more.mp4");
      EXPECT_TRUE(fs::is_regular_file(albumFolder(c.folder) + "/clip.mp4"));
      EXPECT_TRUE(fs::is_regular_file(albumFolder(c.folder) + "/more.mp4"));
      EXPECT_EQ(fs::symlink_status(at).type(), before);
      ASSERT_EQ(albums(*library).size(), 1u);
      EXPECT_EQ(albums(*library)[0].folder, albumFolder(c.folder));
      EXPECT_TRUE(library->integrityCheck().ok());
    }
  }
}

// Rows that keep the names of videos the user deleted, and files of the user's with the names
// the counting would come to, leave a save a free name at once.
TEST_F(AlbumFolderTest, ANameIsFoundInBoundedTimeAndNeverRunsOut) {
  auto library = open();
  saveInto(*library, sourceVideo(), "Big", "video.mp4");
  // 10,000 more rows of "video (n).mp4" in the album, as if saved and then deleted by the user.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(databasePath().c_str(), &db), SQLITE_OK);
    char* sql = sqlite3_mprintf(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) "
        "INSERT INTO assets (id, local_identifier, file_name, original_file_name, byte_size, duration, width, "
        "height, creation_date, layout) SELECT i, 'ASSET-' || i || '/L0/001', 'ASSET-' || i, 'video.mp4', 1, 1.0, "
        "160, 120, '2026-01-01T00:00:00.000Z', 2 FROM n;"
        "INSERT INTO album_assets (album_id, asset_id, file_path) "
        "SELECT 1, id, %Q || '/video (' || id || ').mp4' FROM assets WHERE id > 1;"
        "COMMIT;",
        albumFolder("Big").c_str());
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_free(sql);
    sqlite3_close(db);
  }
  saveInto(*library, sourceVideo(), "Big", "video.mp4");
  EXPECT_TRUE(fs::is_regular_file(albumFolder("Big") + "/video (10002).mp4"));

  // The user's own files at the next counted names, with no row: skipped, within a few tries.
  for (int n = 2; n < 40; ++n) writeText(albumFolder("Big") + "/clip (" + std::to_string(n) + ").mp4", "own");
  saveInto(*library, sourceVideo(), "Big", "clip.mp4");
  saveInto(*library, sourceVideo(), "Big", "clip.mp4");
  const auto listed = assets(*library, "Big");
  ASSERT_EQ(listed.size(), 10004u);
  EXPECT_EQ(fs::path(listed[10002].path).filename(), "clip.mp4");
  const std::string variant = fs::path(listed[10003].path).filename().string();
  EXPECT_TRUE(std::regex_match(variant, std::regex(R"(clip \(\d+\)\.mp4)"))) << variant;
  EXPECT_FALSE(listed[10003].missing);
  for (int n = 2; n < 40; ++n) {
    EXPECT_EQ(readFile(albumFolder("Big") + "/clip (" + std::to_string(n) + ").mp4"), "own");
  }
}

// A videos folder given again under another spelling is the folder the library has: it stays
// stored as it was, and rows an earlier version wrote under such a spelling still name the
// library's own files.
TEST_F(AlbumFolderTest, TheVideosFolderIsComparedByWhatItIsNotHowItIsSpelled) {
  const std::string v = videosFolder();
  const std::string linkToV = (temp_.path() / "link to Videos").string();
  const std::string other = (temp_.path() / "Other").string();
  const std::string spellings[] = {v + "/", v + "/.", v + "//", other + "/../Library/Videos", linkToV};
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    fs::remove_all(libraryFolder());
    fs::remove_all(linkToV);
    fs::create_directories(other);
    fs::create_symlink(v, linkToV);
    auto openWith = [&](const std::string& videos) {
      SQLitePhotoLibrary::Options options;
      options.folder = libraryFolder();
      options.bundleId = kBundleId;
      options.videosFolder = videos;
      options.replaceVideosFolder = true;  // as a host given --videos-dir does
      return std::make_unique<SQLitePhotoLibrary>(std::move(options));
    };
    auto library = openWith(v);
    saveInto(*library, sourceVideo(), "A", "gone.mp4");
    saveInto(*library, sourceVideo(), "A", "old.mp4");
    saveInto(*library, sourceVideo(), "A", "kept.mp4");
    fs::remove(albumFolder("A") + "/gone.mp4");

    // Given again, spelled otherwise: nothing moves.
    library = openWith(spelling);
    EXPECT_EQ(library->videosFolder(), v);

    // As an earlier version left it: the other spelling stored, and the last save's row under it
    // (the earlier rows under the first).
    library.reset();
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(databasePath().c_str(), &db), SQLITE_OK);
      char* sql = sqlite3_mprintf(
          "UPDATE settings SET value = %Q WHERE key = 'videos_folder';"
          "UPDATE album_assets SET file_path = %Q WHERE file_path = %Q;",
          spelling.c_str(), (spelling + "/A/kept.mp4").c_str(), (v + "/A/kept.mp4").c_str());
      ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_free(sql);
      sqlite3_close(db);
    }
    library = open();
    auto report = library->integrityCheck();
    EXPECT_TRUE(report.ok());
    EXPECT_TRUE(report.strays.empty()) << report.strays.front();
    EXPECT_EQ(report.missing.size(), 1u);
    // The deleted video's name stays its row's, under either spelling; so does the kept one's.
    saveInto(*library, sourceVideo(), "A", "gone.mp4");
    saveInto(*library, sourceVideo(), "A", "kept.mp4");
    EXPECT_EQ(albumFiles("A"), (std::vector<std::string>{"gone (2).mp4", "kept (2).mp4", "kept.mp4", "old.mp4"}));
    report = library->integrityCheck();
    EXPECT_TRUE(report.strays.empty()) << report.strays.front();
    EXPECT_EQ(report.missing.size(), 1u);
  }
}

TEST_F(AlbumFolderTest, AnAssetInASecondAlbumIsAHardLinkThere) {
  auto library = open();
  const std::string id = saveInto(*library, sourceVideo(), "First", "clip.mp4");
  ASSERT_EQ(addToAlbum(*library, makeAlbum(*library, "Second"), {id}), nullptr);
  struct stat first {}, second {};
  ASSERT_EQ(::stat((albumFolder("First") + "/clip.mp4").c_str(), &first), 0);
  ASSERT_EQ(::stat((albumFolder("Second") + "/clip.mp4").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(assets(*library).at(0).albums, (std::vector<std::string>{"First", "Second"}));
}

TEST_F(AlbumFolderTest, FilesAndFoldersTheUserDeletesOrRenamesNeverBreakTheLibrary) {
  auto library = open();
  saveInto(*library, sourceVideo(), "Trips", "gone.mp4");
  saveInto(*library, sourceVideo(), "Trips", "renamed.mp4");
  saveInto(*library, sourceVideo(), "Trips", "kept.mp4");
  saveInto(*library, sourceVideo(), "Moved", "clip.mp4");
  fs::remove(albumFolder("Trips") + "/gone.mp4");
  fs::rename(albumFolder("Trips") + "/renamed.mp4", albumFolder("Trips") + "/new name.mp4");
  fs::rename(albumFolder("Moved"), videosFolder() + "/Moved by hand");

  auto listed = assets(*library);
  ASSERT_EQ(listed.size(), 4u);
  const std::vector<bool> missing{listed[0].missing, listed[1].missing, listed[2].missing, listed[3].missing};
  EXPECT_EQ(missing, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(listed[0].path, albumFolder("Trips") + "/gone.mp4");

  // Saves go on: into the album whose folder is gone (made again), under a name no row holds.
  saveInto(*library, sourceVideo(), "Moved", "clip.mp4");
  saveInto(*library, sourceVideo(), "Trips", "gone.mp4");
  EXPECT_TRUE(fs::is_regular_file(albumFolder("Moved") + "/clip (2).mp4"));
  EXPECT_TRUE(fs::is_regular_file(albumFolder("Trips") + "/gone (2).mp4"));

  auto report = library->integrityCheck();
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report.missing.size(), 3u);
  ASSERT_EQ(report.strays.size(), 1u);
  EXPECT_NE(report.strays[0].find("new name.mp4"), std::string::npos);

  SQLitePhotoLibrary::RepairReport repaired;
  ASSERT_EQ(library->repair(repaired), nullptr);
  EXPECT_EQ(repaired.assetsDropped, 3);
  EXPECT_EQ(assets(*library).size(), 3u);
  EXPECT_TRUE(library->integrityCheck().missing.empty());
  // Repair drops rows only: the user's files are where they put them.
  EXPECT_TRUE(fs::is_regular_file(albumFolder("Trips") + "/new name.mp4"));
  EXPECT_TRUE(fs::is_regular_file(videosFolder() + "/Moved by hand/clip.mp4"));
}

TEST_F(AlbumFolderTest, TheVideosFolderIsStoredWhenTheLibraryIsMade) {
  const std::string chosen = (temp_.path() / "My Videos").string();
  const std::string later = (temp_.path() / "Elsewhere").string();
  auto openWith = [&](const std::string& videos, bool replace) {
    SQLitePhotoLibrary::Options options;
    options.folder = libraryFolder();
    options.bundleId = kBundleId;
    options.videosFolder = videos;
    options.replaceVideosFolder = replace;
    return std::make_unique<SQLitePhotoLibrary>(std::move(options));
  };
  saveInto(*openWith(chosen, false), sourceVideo(), "A", "one.mp4");
  EXPECT_TRUE(fs::is_regular_file(chosen + "/A/one.mp4"));
  // A default for new libraries does not move an existing one.
  saveInto(*openWith(later, false), sourceVideo(), "A", "two.mp4");
  EXPECT_TRUE(fs::is_regular_file(chosen + "/A/two.mp4"));
  // An explicit choice does, for the saves from then on.
  auto library = openWith(later, true);
  saveInto(*library, sourceVideo(), "A", "three.mp4");
  EXPECT_TRUE(fs::is_regular_file(later + "/A/three.mp4"));
  EXPECT_EQ(library->videosFolder(), later);
  for (const auto& asset : assets(*library)) EXPECT_FALSE(asset.missing) << asset.path;
}

TEST_F(AlbumFolderTest, TheSweepRemovesOnlyFilesTheJournalNamesWithTheirIdentity) {
  auto library = open();
  saveInto(*library, sourceVideo(), "A", "saved.mp4");
  library.reset();
  // What a crash between placing and COMMIT leaves: a journaled file no row names...
  const std::string placed = albumFolder("A") + "/placed.mp4";
  fs::copy_file(sourceVideo(), placed);
  // ...and entries whose path now holds a file of the user's, or the saved asset.
  const std::string users = albumFolder("A") + "/users.mp4";
  writeText(users, "the user's own");
  struct stat placedStatus {}, savedStatus {};
  ::stat(placed.c_str(), &placedStatus);
  ::stat((albumFolder("A") + "/saved.mp4").c_str(), &savedStatus);
  {
    std::ofstream journal(libraryFolder() + "/Placing.journal", std::ios::app);
    journal << placedStatus.st_dev << ' ' << placedStatus.st_ino << ' ' << placed << '\n';
    journal << placedStatus.st_dev << ' ' << placedStatus.st_ino + 1000 << ' ' << users << '\n';
    journal << savedStatus.st_dev << ' ' << savedStatus.st_ino << ' ' << albumFolder("A") + "/saved.mp4" << '\n';
    journal << placedStatus.st_dev << ' ' << placedStatus.st_ino << ' ' << users;  // cut short: no newline
  }
  library = open();
  EXPECT_EQ(albumFiles("A"), (std::vector<std::string>{"saved.mp4", "users.mp4"}));
  EXPECT_EQ(readFile(users), "the user's own");
  EXPECT_EQ(fs::file_size(libraryFolder() + "/Placing.journal"), 0u);
}

// A library as the layout before album folders made it: every file in Assets, schema 1.
TEST_F(AlbumFolderTest, ALibraryOfTheOldLayoutKeepsItsFilesAndSavesIntoAlbumFolders) {
  fs::create_directories(assetsFolder());
  const std::string oldFile = assetsFolder() + "/0F2C52E1-6D1B-4C4E-9A57-2B1C3D4E5F60.mp4";
  fs::copy_file(TestVideos::video(), oldFile);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(databasePath().c_str(), &db), SQLITE_OK);
    const std::string sql =
        "PRAGMA journal_mode = WAL;"
        "CREATE TABLE albums (id INTEGER PRIMARY KEY, local_identifier TEXT NOT NULL UNIQUE COLLATE BINARY,"
        " title TEXT NOT NULL COLLATE BINARY);"
        "CREATE INDEX albums_by_title ON albums (title);"
        "CREATE TABLE assets (id INTEGER PRIMARY KEY, local_identifier TEXT NOT NULL UNIQUE COLLATE BINARY,"
        " file_name TEXT NOT NULL UNIQUE COLLATE BINARY, original_file_name TEXT NOT NULL, byte_size INTEGER NOT NULL,"
        " duration REAL NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, creation_date TEXT NOT NULL);"
        "CREATE TABLE album_assets (id INTEGER PRIMARY KEY,"
        " album_id INTEGER NOT NULL REFERENCES albums (id) ON DELETE CASCADE,"
        " asset_id INTEGER NOT NULL REFERENCES assets (id) ON DELETE CASCADE, UNIQUE (album_id, asset_id));"
        "CREATE INDEX album_assets_by_asset ON album_assets (asset_id);"
        "CREATE TABLE authorizations (bundle_id TEXT PRIMARY KEY COLLATE BINARY, status INTEGER NOT NULL);"
        "INSERT INTO albums VALUES (1, '6B0E9C1A-1F2D-4E3C-8B4A-5D6E7F809AB1/L0/040', 'Old');"
        "INSERT INTO assets VALUES (1, '0F2C52E1-6D1B-4C4E-9A57-2B1C3D4E5F60/L0/001',"
        " '0F2C52E1-6D1B-4C4E-9A57-2B1C3D4E5F60.mp4', 'old.mp4', " +
        std::to_string(fs::file_size(oldFile)) +
        ", 2.0, 160, 120, '2026-01-02T03:04:05.000Z');"
        "INSERT INTO album_assets VALUES (1, 1, 1);"
        "INSERT INTO authorizations VALUES ('org.example.app', 3);"
        "PRAGMA user_version = 1;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  auto library = open();
  ASSERT_EQ(library->openError(), nullptr);
  EXPECT_EQ(library->authorizationStatus(), PhotoAuthorizationStatus::authorized);
  saveInto(*library, sourceVideo(), "Old", "new.mp4");
  auto listed = assets(*library, "Old");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, oldFile);  // where it was: nothing is moved unasked
  EXPECT_FALSE(listed[0].missing);
  EXPECT_EQ(listed[0].originalFileName, "old.mp4");
  EXPECT_EQ(listed[1].path, albumFolder("Old") + "/new.mp4");
  EXPECT_TRUE(TestVideos::ffprobeReadable(listed[1].path));
  auto report = library->integrityCheck();
  EXPECT_TRUE(report.ok() && report.missing.empty() && report.strays.empty());
  // Opened again (and swept), the old file stays.
  library = open();
  EXPECT_TRUE(fs::is_regular_file(oldFile));
  EXPECT_EQ(assets(*library).size(), 2u);
}

}  // namespace
}  // namespace nuvrel
