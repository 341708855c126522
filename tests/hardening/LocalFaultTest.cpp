// SPDX-License-Identifier: MIT
// Faults of the machine the host runs on, end to end through nuvrel-host: a full disk under the
// data folder and under the library, a documents folder that cannot be written, a library held
// by another process past the busy timeout, a damaged or lost library file. Each fault ends a
// download with "STATUS_FAILED" and an "ERROR: " reason (or keeps the host from starting, with
// a message that says why); the downloaded file stays where a save failed, the assets already
// saved keep every byte, and the library is never deleted or made anew.
//
// Mounts need root (CI runs as root); without it those tests skip.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hardening/HardeningFixture.h"
#include "hardening/ScopedMount.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1024 * 1024;

bool failedWithError(const JSON& end) {
  return end.value("status", "") == "STATUS_FAILED" && end.value("reason", "").rfind("ERROR: ", 0) == 0;
}

class LocalFaultTest : public ::testing::Test, public HardeningFixture {
 protected:
  LocalFaultTest() {
    server.serveFile("/clip.mp4", TestVideos::video());
    server.serveFile("/big.mp4", bigVideo());
  }

  static const std::string& bigVideo() {
    static const std::string path = TestVideos::largeVideo(static_cast<int64_t>(kMiB));
    return path;
  }

  // The host's stderr and its exit status once its input ends.
  int finish(HostSession& host) {
    host.closeInput();
    host.readToEnd();
    return host.process().wait();
  }

  // Files of the library that must never change behind a failure: the database, its log and the
  // assets (the shared-memory index is SQLite's scratch space; an empty log is made by opening).
  std::map<std::string, std::string> lastingLibraryFiles() const {
    auto files = digestsBelow(libraryDir());
    files.erase("Library.sqlite-shm");
    if (files.count("Library.sqlite-wal") && fs::file_size(libraryDir() / "Library.sqlite-wal") == 0) {
      files.erase("Library.sqlite-wal");  // opened, nothing written
    }
    return files;
  }

  // Folds the write-ahead log into the database file, as the last connection to close does.
  void checkpointLibrary() const { openLibrary().reset(); }
};

TEST_F(LocalFaultTest, AFullDataFolderFailsTheTransferAndLeavesNoTemporaryFile) {
  auto disk = ScopedMount::tmpfs(dataDir(), 512 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  // Announced and too large; too large without announcing its size.
  server.serveChunked("/stream.bin", LoopbackHttpServer::patternBytes(2 * kMiB), 64 * 1024);

  auto host = startHost();
  JSON announced = saveAndWait(*host, "s1", server.url("/big.mp4"), "A", "big.mp4");
  EXPECT_TRUE(failedWithError(announced)) << announced.dump();
  JSON streamed = saveAndWait(*host, "s2", server.url("/stream.bin"), "A", "stream.bin");
  EXPECT_TRUE(failedWithError(streamed)) << streamed.dump();
  EXPECT_EQ(filesBelow(dataDir()), std::vector<std::string>{});
  // Nothing was left to fill the disk: a small video still fits.
  EXPECT_EQ(saveAndWait(*host, "s3", server.url("/clip.mp4"), "A", "clip.mp4")["status"], "STATUS_SUCCESSFUL");
  EXPECT_EQ(finish(*host), 0);
  EXPECT_EQ(filesBelow(dataDir()), std::vector<std::string>{});
  EXPECT_EQ(assetsInAlbum("A").size(), 1u);
}

// The reason of a download that did not fit: how much it needed, how much was free, and where.
::testing::AssertionResult namesTheSpace(const JSON& end, const fs::path& folder) {
  const std::string reason = end.value("reason", "");
  if (end.value("status", "") == "STATUS_FAILED" && reason.rfind("ERROR: Not enough space: ", 0) == 0 &&
      reason.find(" needed, ") != std::string::npos &&
      reason.size() > folder.string().size() &&
      reason.compare(reason.size() - folder.string().size() - 9, std::string::npos, " free in " + folder.string()) ==
          0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << end.dump();
}

TEST_F(LocalFaultTest, ADownloadThatWouldNotFitFailsBeforeItsBodyIsWrittenAndLeavesNothing) {
  // The transfer folder (in the data folder) of 2 MiB, a body of 3 MiB announced.
  auto disk = ScopedMount::tmpfs(dataDir(), 2 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  server.serveGenerated("/three.mp4", 3 * kMiB);
  auto host = startHost();
  JSON end = saveAndWait(*host, "s1", server.url("/three.mp4"), "A", "three.mp4");
  EXPECT_TRUE(namesTheSpace(end, dataDir() / "Transfers"));
  EXPECT_EQ(server.requestCount("/three.mp4"), 1) << "a lack of space is no reason to try again";
  EXPECT_EQ(filesBelow(dataDir()), std::vector<std::string>{});
  // A body of no announced size that grows past the free space fails in the same words.
  server.serveChunked("/grows.mp4", LoopbackHttpServer::patternBytes(3 * kMiB), 64 * 1024);
  EXPECT_TRUE(namesTheSpace(saveAndWait(*host, "s3", server.url("/grows.mp4"), "A", "grows.mp4"),
                            dataDir() / "Transfers"));
  EXPECT_EQ(filesBelow(dataDir()), std::vector<std::string>{});
  EXPECT_EQ(saveAndWait(*host, "s2", server.url("/clip.mp4"), "A", "clip.mp4")["status"], "STATUS_SUCCESSFUL");
  EXPECT_EQ(finish(*host), 0);
}

TEST_F(LocalFaultTest, ADownloadThatWouldNotFitInTheVideosFolderFailsBeforeItsBodyIsWritten) {
  // The library, and its videos folder, on a disk of 2 MiB; the data folder has room.
  auto disk = ScopedMount::tmpfs(libraryDir(), 2 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  server.serveGenerated("/three.mp4", 3 * kMiB);
  auto host = startHost();
  JSON end = saveAndWait(*host, "s1", server.url("/three.mp4"), "A", "three.mp4");
  EXPECT_TRUE(namesTheSpace(end, libraryDir() / "Videos"));
  EXPECT_EQ(filesBelow(dataDir() / "Transfers"), std::vector<std::string>{});
  EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});
  EXPECT_EQ(saveAndWait(*host, "s2", server.url("/clip.mp4"), "A", "clip.mp4")["status"], "STATUS_SUCCESSFUL");
  EXPECT_EQ(finish(*host), 0);
  EXPECT_EQ(assetsInAlbum("A").size(), 1u);
}

TEST_F(LocalFaultTest, AFullLibraryFailsTheSaveKeepsTheDownloadAndTheAssetsSaved) {
  auto disk = ScopedMount::tmpfs(libraryDir(), 4 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  auto host = startHost();
  ASSERT_EQ(saveAndWait(*host, "s1", server.url("/clip.mp4"), "A", "clip.mp4")["status"], "STATUS_SUCCESSFUL");
  const auto assetsBefore = digestsBelow(libraryDir() / "Assets");

  // Fill the disk but for a little room for the database, less than the video needs.
  struct statvfs space {};
  ASSERT_EQ(::statvfs(libraryDir().c_str(), &space), 0);
  const size_t free = static_cast<size_t>(space.f_bavail) * space.f_frsize;
  ASSERT_GT(free, 512 * 1024u);
  writeFile(libraryDir() / "filler", std::string(free - 256 * 1024, 'f'));

  // The videos folder is on the library's disk: the download fails before its body is written.
  JSON full = saveAndWait(*host, "s2", server.url("/big.mp4"), "A", "big.mp4");
  EXPECT_TRUE(namesTheSpace(full, libraryDir() / "Videos"));
  EXPECT_EQ(digestsBelow(documentsDir()), (std::map<std::string, std::string>{}));

  fs::remove(libraryDir() / "filler");
  EXPECT_EQ(saveAndWait(*host, "s3", server.url("/big.mp4"), "A", "again.mp4")["status"], "STATUS_SUCCESSFUL");
  EXPECT_EQ(finish(*host), 0);
  auto assetsAfter = digestsBelow(libraryDir() / "Assets");
  for (const auto& [file, digest] : assetsBefore) EXPECT_EQ(assetsAfter[file], digest) << file;
  EXPECT_EQ(assetsInAlbum("A").size(), 2u);
  EXPECT_EQ(libraryProblems(), std::vector<std::string>{});
}

TEST_F(LocalFaultTest, AReadOnlyDocumentsFolderKeepsTheHostFromStartingOrFailsTheMove) {
  fs::create_directories(documentsDir());
  {
    auto readOnly = ScopedMount::readOnly(documentsDir());
    if (!readOnly.mounted()) GTEST_SKIP() << readOnly.error();
    auto refused = startHost();
    EXPECT_EQ(finish(*refused), 1);
    EXPECT_NE(refused->process().errorOutput().find("documents folder"), std::string::npos)
        << refused->process().errorOutput();
  }

  auto host = startHost();
  host->send(callMessage("ready", "getActiveDownloads"));  // the host has checked its folders
  ASSERT_EQ(host->waitForAnswer("ready")["type"], "resolve");
  {
    auto readOnly = ScopedMount::readOnly(documentsDir());
    ASSERT_TRUE(readOnly.mounted()) << readOnly.error();
    JSON refused = saveAndWait(*host, "s1", server.url("/clip.mp4"), "A", "clip.mp4");
    EXPECT_TRUE(failedWithError(refused)) << refused.dump();
  }
  EXPECT_EQ(filesBelow(dataDir()), std::vector<std::string>{});
  EXPECT_EQ(saveAndWait(*host, "s2", server.url("/clip.mp4"), "A", "clip.mp4")["status"], "STATUS_SUCCESSFUL");
  EXPECT_EQ(finish(*host), 0);
  EXPECT_EQ(assetsInAlbum("A").size(), 1u);
}

// The transfer folder removed while the host runs (a clean-up of the data folder): every later
// download failed until the host was started again.
TEST_F(LocalFaultTest, ATransferFolderRemovedWhileTheHostRunsIsMadeAgain) {
  auto host = startHost();
  ASSERT_EQ(saveAndWait(*host, "s1", server.url("/clip.mp4"), "A", "1.mp4")["status"], "STATUS_SUCCESSFUL");
  fs::remove_all(dataDir() / "Transfers");
  EXPECT_EQ(saveAndWait(*host, "s2", server.url("/clip.mp4"), "A", "2.mp4")["status"], "STATUS_SUCCESSFUL");
  EXPECT_EQ(finish(*host), 0);
  EXPECT_EQ(assetsInAlbum("A").size(), 2u);
}

TEST_F(LocalFaultTest, ALibraryHeldByAnotherProcessPastTheBusyTimeoutFailsTheSaveOnly) {
  auto host = startHost();
  ASSERT_EQ(saveAndWait(*host, "s1", server.url("/clip.mp4"), "A", "first.mp4")["status"], "STATUS_SUCCESSFUL");
  const auto assetsBefore = digestsBelow(libraryDir() / "Assets");

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((libraryDir() / "Library.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  JSON locked = saveAndWait(*host, "s2", server.url("/clip.mp4"), "A", "locked.mp4");
  EXPECT_TRUE(failedWithError(locked)) << locked.dump();
  EXPECT_EQ(digestsBelow(documentsDir()), (std::map<std::string, std::string>{{"locked.mp4", digestOf(TestVideos::video())}}));
  // Reads go on while another process writes.
  host->send(callMessage("g1", "getActiveDownloads"));
  EXPECT_EQ(host->waitForAnswer("g1")["type"], "resolve");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(saveAndWait(*host, "s3", server.url("/clip.mp4"), "A", "later.mp4")["status"], "STATUS_SUCCESSFUL");
  EXPECT_EQ(finish(*host), 0);
  auto assetsAfter = digestsBelow(libraryDir() / "Assets");
  for (const auto& [file, digest] : assetsBefore) EXPECT_EQ(assetsAfter[file], digest) << file;
  EXPECT_EQ(assetsInAlbum("A").size(), 2u);
  EXPECT_EQ(libraryProblems(), std::vector<std::string>{});
}

// How a library file can be found at start.
struct Damage {
  const char* what;
  void (*apply)(const fs::path& database);
};

class DamagedLibraryTest : public LocalFaultTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedLibraryTest, IsNeverDeletedOrMadeAnew) {
  {
    auto host = startHost();
    ASSERT_EQ(saveAndWait(*host, "s1", server.url("/clip.mp4"), "A", "clip.mp4")["status"], "STATUS_SUCCESSFUL");
    ASSERT_EQ(finish(*host), 0);
  }
  checkpointLibrary();
  GetParam().apply(libraryDir() / "Library.sqlite");
  const auto before = lastingLibraryFiles();

  auto host = startHost();
  // Either the host refuses to start and says why, or every save fails with the library's error.
  // A host that refuses to start may have exited before the call reaches it.
  const JSON call = callMessage("s2", "saveVideo", {{"url", server.url("/clip.mp4")}, {"album", "A"}, {"filename", "b.mp4"}});
  const bool sent = host->process().write(call.dump() + "\n");
  host->closeInput();
  auto messages = host->readToEnd();
  const int status = host->process().wait();
  if (status == 0) {
    ASSERT_TRUE(sent);
    auto ends = completionsById(messages);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(failedWithError(ends.begin()->second.front())) << ends.begin()->second.front().dump();
    EXPECT_EQ(digestsBelow(documentsDir()), (std::map<std::string, std::string>{{"b.mp4", digestOf(TestVideos::video())}}));
  } else {
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(messages.empty());
    EXPECT_NE(host->process().errorOutput().find("photo library"), std::string::npos) << host->process().errorOutput();
  }
  EXPECT_EQ(lastingLibraryFiles(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedLibraryTest,
    ::testing::Values(
        Damage{"PagesScribbled",
               [](const fs::path& database) {
                 std::string bytes = HardeningFixture::readFile(database);
                 for (size_t i = 4096; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(i * 31);
                 HardeningFixture::writeFile(database, bytes);
               }},
        Damage{"NotADatabase",
               [](const fs::path& database) {
                 HardeningFixture::writeFile(database, std::string(8192, 'x'));
               }},
        Damage{"Truncated",
               [](const fs::path& database) {
                 fs::resize_file(database, 1024);
               }},
        Damage{"Lost",
               [](const fs::path& database) {
                 fs::remove(database);
               }}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace nuvrel
