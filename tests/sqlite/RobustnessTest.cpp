// SPDX-License-Identifier: MIT
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "LibraryTest.h"
#include "platform/sqlite/LibraryError.h"
#include "platform/sqlite/PhotoChangeSession.h"

namespace nuvrel {
namespace {

using RobustnessTest = LibraryTest;
using namespace std::chrono_literals;

// Another process that runs `sql` on the library's database and keeps what it took (its
// locks) until released.
class LockHolder {
 public:
  // The ready pipe carries one byte back once the SQL has run, so the locks are already held when
  // the constructor returns. The release pipe carries no data; closing its write end is the signal
  // to quit.
  LockHolder(const std::string& databasePath, const char* sql) {
    int ready[2], release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end. While it held one, the read below would
      // not see the end of the pipe and the child would wait forever.
      close(release[1]);
      sqlite3* db = nullptr;
      char ok = sqlite3_open(databasePath.c_str(), &db) == SQLITE_OK &&
                        sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK
                    ? 'y'
                    : 'n';
      (void)!write(ready[1], &ok, 1);
      char c;
      while (read(release[0], &c, 1) > 0) {
      }
      _exit(0);  // the locks go with the process
    }
    // With the parent's copy closed, a child that dies before answering makes the read below
    // return 0 instead of blocking. The answer then keeps its initial 'n' and the checks fail.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 'n';
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y') << sql;
  }
  ~LockHolder() { release(); }
  void release() {
    // Makes a second call harmless, so the destructor may follow an explicit release().
    if (pid_ <= 0) return;
    // Closing comes before waiting, since the child leaves only when the pipe ends. Once waitpid
    // returns the process is gone, and its locks with it.
    close(release_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// Compares only the start of the message, as the rest may hold SQLite's own detail. A null error
// ends this helper, not the calling test.
void expectError(const ErrorRef& error, LibraryError::Code code, const std::string& prefix) {
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, kPhotosErrorDomain);
  EXPECT_EQ(error->code, code) << error->localizedDescription;
  EXPECT_EQ(error->localizedDescription.substr(0, prefix.size()), prefix) << error->localizedDescription;
}

const char* kBusy = "The photo library is busy: another process holds it (database is locked)";

TEST_F(RobustnessTest, WriterHoldingTheLibraryPastTheBusyTimeoutFailsSavesButNotReads) {
  // A short timeout keeps the expected failures quick; the default of open() would wait up to 5
  // seconds for each.
  auto library = open(100ms);
  // The album is made before the lock is taken, so that the read below has a row to find while
  // writing is blocked.
  PhotoAssetCollection album = makeAlbum(*library, "Album");
  std::string source = sourceVideo();
  {
    // BEGIN IMMEDIATE takes the write lock at once, without a change to any row.
    LockHolder writer(databasePath(), "BEGIN IMMEDIATE");
    ErrorRef error;
    saveAsset(*library, source, &error);
    expectError(error, LibraryError::busy, kBusy);
    EXPECT_EQ(error->localizedDescription, kBusy);
    expectError(library->setAuthorizationStatus("org.example.other", PhotoAuthorizationStatus::authorized),
                LibraryError::busy, kBusy);
    // The failed save must leave no copy in Assets and must not have consumed the source.
    EXPECT_TRUE(assetFiles().empty());
    EXPECT_TRUE(std::filesystem::exists(source));

    // Readers are not held up by a writer, and a library opens meanwhile.
    EXPECT_EQ(library->fetchAssetCollectionsWithTitle("Album").size(), 1u);
    EXPECT_EQ(open(100ms)->openError(), nullptr);
  }
  std::string id = saveAsset(*library, source);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(addToAlbum(*library, album, {id}), nullptr);
  EXPECT_TRUE(library->integrityCheck().ok());
}

TEST_F(RobustnessTest, LibraryLockedWhileOpeningReportsBusyThenRecovers) {
  { makeAlbum(*open(), "Album"); }
  // In EXCLUSIVE locking mode SQLite keeps its file locks after COMMIT, so this process shuts out
  // readers as well as writers until it ends. The SELECT makes it really use the database.
  LockHolder exclusive(databasePath(),
                       "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM albums; COMMIT");
  auto library = open(100ms);
  expectError(library->openError(), LibraryError::busy, "The photo library is busy: another process holds it");
  ErrorRef error;
  saveAsset(*library, sourceVideo(), &error);
  expectError(error, LibraryError::busy, "The photo library is busy");
  // A fetch has no way to return an error, so a library that is not open yields an empty result
  // here, although the album exists.
  EXPECT_TRUE(library->fetchAssetCollectionsWithTitle("Album").empty());
  std::vector<SQLitePhotoLibrary::AlbumInfo> listed;
  expectError(library->listAlbums(listed), LibraryError::busy, "The photo library is busy");

  exclusive.release();
  // The same object opens at its next use.
  EXPECT_EQ(library->fetchAssetCollectionsWithTitle("Album").size(), 1u);
  EXPECT_EQ(library->openError(), nullptr);
  EXPECT_FALSE(saveAsset(*library, sourceVideo()).empty());
}

// Every file of the library folder with its bytes, but SQLite's shared-memory index, which
// any reader may make.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string path = entry.path().string();
    if (entry.is_regular_file() && !path.ends_with("-shm")) files[path] = readFile(path);
  }
  return files;
}

// The temporary stream is destroyed at the end of the statement, so the bytes are written out
// before the function returns. Existing content is replaced.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST_F(RobustnessTest, DamagedOrForeignLibraryFailsEveryOperationAndIsLeftAsItWas) {
  struct Case {
    const char* name;
    LibraryError::Code code;
    std::function<void(LibraryTest&)> damage;  // runs on a library with an album and an asset
  };
  const std::string db = databasePath();
  const Case cases[] = {
      {"an HTML page in place of the database", LibraryError::damaged,
       [&](LibraryTest&) {
         std::filesystem::remove_all(libraryFolder());
         std::filesystem::create_directories(libraryFolder());
         writeFile(db, "<!DOCTYPE html><html><body>Not Found</body></html>\n");
       }},
      {"pages overwritten", LibraryError::damaged,
       [&](LibraryTest&) {
         std::string bytes = readFile(db);
         // The first 4096 bytes stay, so the file still begins as an SQLite database and the
         // damage lies further in. The filler varies with the position: byte 4096 becomes 0xA5,
         // byte 4097 becomes 0xA4.
         for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i & 0xFF));
         writeFile(db, bytes);
       }},
      {"cut short", LibraryError::damaged,
       [&](LibraryTest&) { std::filesystem::resize_file(db, 2 * 4096); }},
      {"another program's database", LibraryError::damaged,
       [&](LibraryTest&) {
         std::filesystem::remove_all(libraryFolder());
         std::filesystem::create_directories(libraryFolder());
         sqlite3* raw = nullptr;
         sqlite3_open(db.c_str(), &raw);
         // This is a sound SQLite file, but not a library. It must be refused rather than have
         // library tables added beside the foreign row.
         sqlite3_exec(raw, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('keep me')", nullptr, nullptr,
                      nullptr);
         sqlite3_close(raw);
       }},
      {"made by a newer version", LibraryError::newerVersion,
       [&](LibraryTest&) {
         sqlite3* raw = nullptr;
         sqlite3_open(db.c_str(), &raw);
         // Only the version number in the SQLite header changes; the rows stay readable. The
         // library must still refuse it, with a code of its own.
         sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
         sqlite3_close(raw);
       }},
      {"the database lost beside its asset files", LibraryError::damaged,
       [&](LibraryTest&) {
         // The empty suffix stands for the database itself. Files already absent are no error for
         // remove. The asset file stays behind, and it would count as a file without a row if a
         // new, empty database were accepted here.
         for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new library, so the damage of one does not reach the next.
    std::filesystem::remove_all(libraryFolder());
    {
      auto library = open();
      makeAlbum(*library, "Album");
      // The fillers add rows so that the database grows beyond its first pages and the cases that
      // overwrite or cut it have content to hit.
      for (int i = 0; i < 60; ++i) makeAlbum(*library, "Filler " + std::to_string(i));
      ASSERT_FALSE(saveAsset(*library, sourceVideo()).empty());
    }
    c.damage(*this);
    // Taken after the damage and with no library open: the damaged state itself is what must be
    // preserved.
    const auto before = snapshot(libraryFolder());
    const std::string source = sourceVideo("new.mp4");

    auto library = open(100ms);
    const std::string prefix = c.code == LibraryError::damaged ? "The photo library file is damaged: "
                                                               : "The photo library was made by a newer version";
    expectError(library->openError(), c.code, prefix);
    ErrorRef error;
    saveAsset(*library, source, &error);
    expectError(error, c.code, prefix);
    expectError(library->performChangesAndWait([](PhotoChangeRequests& changes) {
      changes.creationRequestForAssetCollection("Album");
    }),
                c.code, prefix);
    expectError(library->setAuthorizationStatus(kBundleId, PhotoAuthorizationStatus::authorized), c.code, prefix);
    // The status cannot be read from this library, so the answer is the neutral one and not a
    // grant.
    EXPECT_EQ(library->authorizationStatus(), PhotoAuthorizationStatus::notDetermined);
    EXPECT_TRUE(library->fetchAssetCollectionsWithTitle("Album").empty());
    std::vector<SQLitePhotoLibrary::AssetInfo> listed;
    expectError(library->listAssets(std::nullopt, listed), c.code, prefix);
    EXPECT_FALSE(library->integrityCheck().ok());
    // Asking again changes nothing either.
    expectError(open(100ms)->openError(), c.code, prefix);
    // Closed before the second snapshot, so that anything written on closing would be caught too.
    library.reset();

    // Nothing is written; at most an empty log file appears beside the database.
    auto after = snapshot(libraryFolder());
    for (const auto& [path, bytes] : after) {
      // A path is accepted if it existed before with the same bytes, or if it is new, ends in
      // "-wal" and is empty. The loop after this one looks the other way, for files that have
      // vanished.
      auto it = before.find(path);
      bool same = it != before.end() && it->second == bytes;
      EXPECT_TRUE(same || (it == before.end() && path.ends_with("-wal") && bytes.empty())) << "changed: " << path;
    }
    for (const auto& [path, bytes] : before) EXPECT_EQ(after.count(path), 1u) << "removed: " << path;
    EXPECT_TRUE(std::filesystem::exists(source));
  }
}

TEST_F(RobustnessTest, OpeningSweepsFilesWithoutRowsOnlyWithTheWriteLock) {
  std::string kept;
  {
    auto library = open();
    ASSERT_FALSE(saveAsset(*library, sourceVideo()).empty());
    kept = assets(*library).at(0).path;
  }
  // The two orphans have the forms the library gives its own files, a UUID with and without an
  // extension, but no row names them. The text file has neither form.
  const std::string orphan = assetsFolder() + "/" + PhotoChangeSession::newUUID() + ".mp4";
  const std::string bareOrphan = assetsFolder() + "/" + PhotoChangeSession::newUUID();
  const std::string foreign = assetsFolder() + "/notes.txt";
  for (const auto& path : {orphan, bareOrphan, foreign}) writeFile(path, "left over");

  {
    // While another process writes, nothing is swept: it may be placing its own files.
    LockHolder writer(databasePath(), "BEGIN IMMEDIATE");
    // Skipping the sweep is not an error: the library opens as usual and a later opening can do
    // the work.
    EXPECT_EQ(open(100ms)->openError(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(orphan));
  }
  // The writer is gone, so this opening gets the write lock and sweeps.
  auto library = open();
  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_FALSE(std::filesystem::exists(bareOrphan));
  EXPECT_TRUE(std::filesystem::exists(kept));
  // A file of a form the library never makes is not its to delete, only to report.
  EXPECT_TRUE(std::filesystem::exists(foreign));
  auto report = library->integrityCheck();
  // A stray file is listed but does not make the check fail.
  EXPECT_TRUE(report.ok());
  ASSERT_EQ(report.strays.size(), 1u);
  EXPECT_NE(report.strays[0].find("notes.txt"), std::string::npos) << report.strays[0];
}

TEST_F(RobustnessTest, IntegrityCheckFindsRowsWithoutTheirFiles) {
  auto library = open();
  ASSERT_FALSE(saveAsset(*library, sourceVideo("a.mp4")).empty());
  ASSERT_FALSE(saveAsset(*library, sourceVideo("b.mp4")).empty());
  auto listed = assets(*library);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(library->integrityCheck().ok());
  // The two files are spoiled differently: the first is gone, which is reported as missing, and
  // the second exists with the wrong length, which is reported as a problem. Each list must hold
  // exactly its own entry.
  std::filesystem::remove(listed[0].path);
  std::filesystem::resize_file(listed[1].path, 100);
  auto report = library->integrityCheck();
  ASSERT_EQ(report.missing.size(), 1u);
  EXPECT_NE(report.missing[0].find("has no file"), std::string::npos) << report.missing[0];
  // Assets is the library's own folder: a file changed there is damage, not the user's doing.
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_NE(report.problems[0].find("recorded size"), std::string::npos) << report.problems[0];
}

// A process that dies at any step of a change block leaves a library whose rows and files
// agree: the whole block, or nothing of it.
TEST_F(RobustnessTest, CrashAtEveryStepOfAChangeBlock) {
  for (int assetCount : {1, 2}) {
    // BEGIN, each file in the album folder (straight from its video: the assets join the album
    // in the block that makes them), rows, before COMMIT, after COMMIT
    const int steps = assetCount + 4;
    for (int step = 1; step <= steps; ++step) {
      SCOPED_TRACE(std::to_string(assetCount) + " assets, abort at step " + std::to_string(step));
      std::filesystem::remove_all(libraryFolder());
      // Creates the library and closes it at once. The child then meets an existing library, and
      // no SQLite connection of the parent is carried across the fork, which SQLite does not
      // allow.
      open();
      std::vector<std::string> sources;
      for (int i = 0; i < assetCount; ++i) sources.push_back(sourceVideo("v" + std::to_string(i) + ".mp4"));

      int status = inChild([&] {
        auto library = openAbortingAtStep(step);
        ErrorRef error = library->performChangesAndWait([&](PhotoChangeRequests& changes) {
          auto album = changes.creationRequestForAssetCollection("Crash")->placeholderForCreatedAssetCollection();
          std::vector<PhotoObjectPlaceholder> members;
          for (const auto& s : sources) {
            members.push_back(*changes.creationRequestForAssetFromVideo(URL::fileURL(s))->placeholderForCreatedAsset());
          }
          // The album is named by its placeholder's identifier, as it does not exist yet: album,
          // assets and membership are all part of one block.
          changes.changeRequestForAssetCollection({album->localIdentifier(), "Crash"})->addAssets(members);
        });
        return error ? 1 : 0;
      });
      // Proves that the abort really happened. A step number beyond the last would let the child
      // exit normally with 0 or 1 and fail here, instead of passing untested.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;

      auto library = open();
      ASSERT_EQ(library->openError(), nullptr);
      auto report = library->integrityCheck();
      EXPECT_TRUE(report.ok()) << report.problems.at(0);
      // Only the last step comes after COMMIT. With one asset, steps 1 to 4 must leave nothing and
      // step 5 must leave the whole block.
      const bool committed = step == steps;
      auto listed = assets(*library);
      EXPECT_EQ(listed.size(), committed ? sources.size() : 0u);
      EXPECT_TRUE(report.missing.empty());
      EXPECT_TRUE(report.strays.empty());
      // Whole or nothing: the files with their rows, and no waiting file left in Assets.
      EXPECT_EQ(albumFiles("Crash").size(), listed.size());
      // Holds for both outcomes, since the files go straight to the album's folder.
      EXPECT_TRUE(assetFiles().empty());
      auto found = library->fetchAssetCollectionsWithTitle("Crash");
      EXPECT_EQ(found.size(), committed ? 1u : 0u);
      for (const auto& asset : listed) EXPECT_EQ(asset.albums, std::vector<std::string>{"Crash"});
      // The source videos must survive whether or not the block was committed.
      for (const auto& s : sources) EXPECT_TRUE(std::filesystem::exists(s));
    }
  }
}

}  // namespace
}  // namespace nuvrel
