// SPDX-License-Identifier: MIT
// Regression tests of faults that the hardening tests and the fuzz targets found, each at the
// depth where it was mended.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fakes/FakePhotoLibrary.h"
#include "fakes/FakePlatform.h"
#include "hardening/HardeningFixture.h"
#include "hardening/ScopedMount.h"
#include "platform/curl/CurlURLSessionService.h"
#include "platform/URL.h"
#include "plugin/Nuvrel.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

// A file name may hold a line break or a tab; its file URL must still give the path back, or
// the finished download is moved to no path at all and fails.
TEST(MendedFaultsTest, FileURLsOfNamesWithControlCharactersGiveTheirPathBack) {
  for (const std::string name : {"a\nb.mp4", "tab\there.mp4", "cr\r.mp4", "\x1b[31mred.mp4", "x\n{\"type\":\"call\"}"}) {
    URL file = URL::fileURL("/tmp/Documents").appendingPathComponent(name);
    EXPECT_EQ(file.path(), "/tmp/Documents/" + name);
    EXPECT_EQ(URL::fileURL("/tmp/Documents/" + name).path(), "/tmp/Documents/" + name);
  }
  // A NUL can be in no path: no path is given rather than a shorter one.
  auto withNul = URL::fromString("file:///tmp/Documents/a%00.mp4");
  ASSERT_TRUE(withNul);
  EXPECT_EQ(withNul->path(), "");
}

// The manager kept a delegate entry, holding the plugin, for every download that had ended, and
// the plugin holds the manager: a host leaked both, and the entry, for good.
TEST(MendedFaultsTest, APluginIsHeldWhileItsDownloadsRunAndLetGoOnceTheyEnd) {
  FakePlatform fake;
  auto library = std::make_shared<FakePhotoLibrary>();
  fake.photos = library;
  fake.install();
  auto plugin = std::make_shared<Nuvrel>();
  std::weak_ptr<Nuvrel> held = plugin;
  int settled = 0;
  auto save = [&](const std::string& filename) {
    plugin->saveVideo(std::make_shared<BridgeCall>(
        "c", "saveVideo", JSON{{"url", "http://127.0.0.1:9/v.mp4"}, {"album", "A"}, {"filename", filename}},
        [&](const CallSettlement& s) { settled += s.kind == CallSettlement::Kind::resolve ? 1 : 100; }));
    return fake.sessions->lastTask();
  };
  auto finished = save("finished.mp4");
  auto failed = save("failed.mp4");
  auto running = save("running.mp4");
  ASSERT_EQ(settled, 3);
  fake.sessions->succeed(finished, "bytes");
  fake.sessions->complete(failed, makeError(kURLErrorDomain, kURLErrorCannotConnectToHost, "refused"));
  fake.dispatcher->drainAll();

  // Only the running download holds the plugin once the host lets go of it.
  plugin.reset();
  fake.dispatcher->advanceBy(std::chrono::seconds(2));
  fake.dispatcher->drainAll();
  ASSERT_FALSE(held.expired());
  fake.sessions->succeed(running, "bytes");
  fake.dispatcher->drainAll();
  fake.dispatcher->advanceBy(std::chrono::seconds(2));
  fake.dispatcher->drainAll();
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(library->assets().size(), 2u);
}

// The manager kept the whole dispatch it was made under, and a dispatch keeps the work it was
// given until it goes: the progress reporter's next pass, which holds the plugin, which holds
// the manager. A plugin let go between two passes was never freed, nor its dispatch.
TEST(MendedFaultsTest, APluginLetGoBetweenTwoProgressPassesIsFreedWithItsPlatform) {
  std::weak_ptr<Nuvrel> held;
  {
    FakePlatform fake;
    fake.photos = std::make_shared<FakePhotoLibrary>();
    fake.install();
    auto plugin = std::make_shared<Nuvrel>();
    held = plugin;
    plugin->saveVideo(std::make_shared<BridgeCall>(
        "c", "saveVideo", JSON{{"url", "http://127.0.0.1:9/v.mp4"}, {"album", "A"}, {"filename", "v.mp4"}},
        [](const CallSettlement&) {}));
    fake.dispatcher->drainAll();  // the reporter's first pass; the next waits a second
    fake.sessions->succeed(fake.sessions->lastTask(), "bytes");
    fake.dispatcher->drainAll();
    plugin.reset();
  }
  EXPECT_TRUE(held.expired());
}

// A host killed in mid-transfer left its partial bodies in the transfer service's folder for
// good. They go when a service next takes the folder, but never while another one uses it.
TEST(MendedFaultsTest, TheTransferServiceRemovesBodiesThatAKilledProcessLeft) {
  FakePlatform fake;
  const auto folder = fake.root / "Transfers";
  auto leave = [&](const std::string& name) { std::ofstream(folder / name) << "partial body"; };
  CurlURLSessionSettings settings;
  settings.temporaryDirectory = folder;
  settings.dispatch = fake.dispatch;

  auto first = std::make_unique<CurlURLSessionService>(settings);
  leave("download-AbC123.part");  // as if `first` were writing it
  leave("notes.txt");
  // Another service on the same folder: the body may be the first one's, so it stays.
  auto second = std::make_unique<CurlURLSessionService>(settings);
  EXPECT_TRUE(std::filesystem::exists(folder / "download-AbC123.part"));
  second.reset();
  first.reset();

  // The next service to take the folder alone finds bodies of transfers that are gone.
  auto next = std::make_unique<CurlURLSessionService>(settings);
  EXPECT_FALSE(std::filesystem::exists(folder / "download-AbC123.part"));
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
}

// Holds the photo library's write lock from another process's point of view (well within the
// busy timeout), so that the hosts' saves wait with their files in the documents folder.
class HeldLibrary {
 public:
  explicit HeldLibrary(const std::filesystem::path& database) {
    if (sqlite3_open(database.c_str(), &db_) == SQLITE_OK) {
      held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  ~HeldLibrary() { release(); }
  HeldLibrary(const HeldLibrary&) = delete;
  HeldLibrary& operator=(const HeldLibrary&) = delete;

  bool held() const { return held_; }
  void release() {
    if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    held_ = false;
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

class DocumentsFolderTest : public ::testing::Test, public HardeningFixture {
 protected:
  // Sends a save of `path` as `filename` into `album`; the call must be resolved.
  void save(HostSession& host, const std::string& callId, const std::string& path, const std::string& album,
            const std::string& filename) {
    host.send(callMessage(callId, "saveVideo", {{"url", server.url(path)}, {"album", album}, {"filename", filename}}));
    ASSERT_EQ(host.waitForAnswer(callId)["type"], "resolve");
  }
  // Waits (a few seconds at most) until the documents folder holds `count` files.
  bool waitForDocuments(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (filesBelow(documentsDir()).size() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static JSON completion(HostSession& host) {
    return host.waitForEvent("downloadComplete", [](const JSON&) { return true; })["data"];
  }
  static int finish(HostSession& host) {
    host.closeInput();
    host.readToEnd();
    return host.process().wait();
  }
};

// Two processes of one app (one bundle id, one data folder) finished downloads of one file name
// at once: the same-name rule knew only its own process's downloads, so the second replaced the
// first's file before it was saved. One album got the other's video, the other save failed.
TEST_F(DocumentsFolderTest, TwoProcessesOfOneAppSavingOneFileNameEachSaveTheirOwnVideo) {
  const std::string videoA = TestVideos::video(160, 120, 2.0);
  const std::string videoB = TestVideos::video(176, 144, 2.0);
  ASSERT_NE(digestOf(videoA), digestOf(videoB));
  auto releaseA = serveHeld("/a.mp4", videoA);
  auto releaseB = serveHeld("/b.mp4", videoB);
  auto hostA = startHost();
  auto hostB = startHost();
  save(*hostA, "a", "/a.mp4", "A", "clip.mp4");
  save(*hostB, "b", "/b.mp4", "B", "clip.mp4");
  {
    HeldLibrary library(libraryDir() / "Library.sqlite");
    ASSERT_TRUE(library.held());
    releaseA();
    releaseB();
    EXPECT_TRUE(waitForDocuments(2)) << "both files wait in the documents folder, each under a name of its own";
  }
  JSON endA = completion(*hostA);
  JSON endB = completion(*hostB);
  EXPECT_EQ(endA["status"], "STATUS_SUCCESSFUL") << endA.dump();
  EXPECT_EQ(endB["status"], "STATUS_SUCCESSFUL") << endB.dump();
  EXPECT_EQ(finish(*hostA), 0);
  EXPECT_EQ(finish(*hostB), 0);

  auto inA = assetsInAlbum("A");
  auto inB = assetsInAlbum("B");
  ASSERT_EQ(inA.size(), 1u);
  ASSERT_EQ(inB.size(), 1u);
  EXPECT_EQ(digestOf(inA[0].path), digestOf(videoA));
  EXPECT_EQ(digestOf(inB[0].path), digestOf(videoB));
  EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});
}

// The video was in its album but its local copy could not be deleted, and the save was reported
// failed: a script that retries saves it twice. It is a success; the copy goes at the next start.
TEST_F(DocumentsFolderTest, ACopyThatCannotBeDeletedLeavesTheSaveSuccessfulAndGoesAtTheNextStart) {
  auto release = serveHeld("/held.mp4", TestVideos::video());
  auto host = startHost();
  save(*host, "s1", "/held.mp4", "A", "clip.mp4");
  {
    HeldLibrary library(libraryDir() / "Library.sqlite");
    ASSERT_TRUE(library.held());
    release();
    ASSERT_TRUE(waitForDocuments(1));
    auto readOnly = ScopedMount::readOnly(documentsDir());
    if (!readOnly.mounted()) {
      library.release();
      finish(*host);
      GTEST_SKIP() << readOnly.error();
    }
    library.release();
    JSON end = completion(*host);
    EXPECT_EQ(end["status"], "STATUS_SUCCESSFUL") << end.dump();
  }
  EXPECT_EQ(assetsInAlbum("A").size(), 1u);
  EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{"clip.mp4"});
  EXPECT_EQ(finish(*host), 0);
  const std::string path = (documentsDir() / "clip.mp4").string();
  EXPECT_NE(host->process().errorOutput().find("Could not remove " + path + ": Read-only file system: " + path),
            std::string::npos)
      << host->process().errorOutput();

  auto next = startHost();
  next->send(callMessage("ready", "getActiveDownloads"));
  ASSERT_EQ(next->waitForAnswer("ready")["type"], "resolve");
  EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});
  EXPECT_EQ(filesBelow(dataDir() / "PendingRemovals"), std::vector<std::string>{});
  EXPECT_EQ(finish(*next), 0);
  EXPECT_EQ(assetsInAlbum("A").size(), 1u);
}

}  // namespace
}  // namespace nuvrel
