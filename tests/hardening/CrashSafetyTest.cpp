// SPDX-License-Identifier: MIT
// Crashes of nuvrel-host: at every step of a save (the photo library's test-only crash hook
// aborts the process there), and SIGKILL at random moments while downloads and saves run. After
// the next start the library passes SQLite's integrity check, every asset row has its file and
// every file its row, no temporary file is left (the transfer service's folder included), the
// assets saved before are untouched, every video kept is whole, and the files the user keeps in
// the album folders (some named as the saves are) are untouched and the only files no row names.
// A crash after the save's asset is committed is followed by a recovery that saves it once.
// And at named instants of a save's end (an in-process host held at a gate), what a kill there
// would leave on the disk and in the output: the journal names every asset the library holds for
// the download, and an entry is gone only once its end has been written.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hardening/HardeningFixture.h"
#include "hardening/InProcessHost.h"
#include "platform/fs/LogDownloadJournal.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

class CrashSafetyTest : public ::testing::Test, public HardeningFixture {
 protected:
  CrashSafetyTest() {
    server.serveFile("/clip.mp4", TestVideos::video());
    serveSlowly("/slow.mp4", TestVideos::video(), 4096);
  }

  std::filesystem::path videosDir() const { return libraryDir() / "Videos"; }

  // Files of the user's in the album folders, by path below the videos folder.
  void plantUserFiles(const std::vector<std::string>& files) {
    for (const auto& file : files) {
      writeFile(videosDir() / file, "the user's own " + file);
      userFiles_[file] = digestOf(videosDir() / file);
    }
  }

  // The library's own files: Assets, and what the videos folder holds beside the user's files.
  std::map<std::string, std::string> libraryVideos() const {
    auto files = digestsBelow(libraryDir() / "Assets");
    for (const auto& [file, digest] : digestsBelow(videosDir())) {
      if (!userFiles_.count(file)) files["Videos/" + file] = digest;
    }
    return files;
  }

  int finish(HostSession& host) {
    host.closeInput();
    host.readToEnd();
    return host.process().wait();
  }

  std::vector<SQLitePhotoLibrary::AssetInfo> allAssets() const {
    std::vector<SQLitePhotoLibrary::AssetInfo> assets;
    if (auto error = openLibrary()->listAssets(std::nullopt, assets)) ADD_FAILURE() << error->localizedDescription;
    return assets;
  }

  // Starts the host, which opens the library and its transfer service (when what a crash left
  // is swept), with `recover` takes back what the crashed host's journal kept and lets it end,
  // then ends. Then checks what must hold after any crash. Yields the "downloadComplete" data of
  // the downloads taken back, by id.
  std::map<int64_t, JSON> expectSoundAfterRestart(const std::map<std::string, std::string>& assetsBefore,
                                                  bool recover = false) {
    std::map<int64_t, JSON> ends;
    auto host = startHost();
    if (recover) host->send(callMessage("recover", "recoverDownloads"));
    std::set<int64_t> running;
    if (recover) {
      JSON taken = host->waitForAnswer("recover");
      EXPECT_EQ(taken.value("type", ""), "resolve") << taken.dump();
      if (taken.value("type", "") != "resolve") return ends;
      for (const auto& [key, snapshot] : taken["data"].items()) running.insert(snapshot["id"].get<int64_t>());
    }
    while (!running.empty()) {
      JSON end = host->waitFor(
          [&running](const JSON& m) {
            return m.value("type", "") == "event" && m.value("event", "") == "downloadComplete" &&
                   running.count(m["data"].value("id", int64_t{0})) > 0;
          },
          "the end of every taken-back download");
      running.erase(end["data"]["id"].get<int64_t>());
      ends[end["data"]["id"].get<int64_t>()] = end["data"];
    }
    const int status = finish(*host);
    EXPECT_EQ(status, 0) << host->process().errorOutput();
    if (status != 0) return ends;
    const auto report = openLibrary()->integrityCheck();
    EXPECT_EQ(report.problems, std::vector<std::string>{});
    EXPECT_EQ(report.missing, std::vector<std::string>{});
    // The only files no row names are the user's (in the folders the library has filed into).
    for (const auto& stray : report.strays) {
      bool users = false;
      for (const auto& [file, digest] : userFiles_) users = users || stray.ends_with((videosDir() / file).string());
      EXPECT_TRUE(users) << stray;
    }
    for (const auto& [file, digest] : userFiles_) EXPECT_EQ(digestOf(videosDir() / file), digest) << file;
    EXPECT_EQ(filesBelow(dataDir() / "Transfers"), std::vector<std::string>{});
    auto assetsNow = libraryVideos();
    for (const auto& [file, digest] : assetsBefore) EXPECT_EQ(assetsNow[file], digest) << file;
    const std::string whole = digestOf(TestVideos::video());
    for (const auto& [file, digest] : assetsNow) EXPECT_EQ(digest, whole) << "asset " << file;
    for (const auto& [file, digest] : digestsBelow(documentsDir())) EXPECT_EQ(digest, whole) << "download " << file;
    return ends;
  }

  // Saves into `album` as "crash.mp4" in a host that the library aborts at `step` of the save;
  // yields the download's id.
  int64_t crashWhileSaving(const std::string& album, int step) {
    auto crashing = startHostWith({{"NUVREL_TEST_ABORT_AT_STEP", std::to_string(step)}});
    crashing->send(
        callMessage("s2", "saveVideo", {{"url", server.url("/clip.mp4")}, {"album", album}, {"filename", "crash.mp4"}}));
    JSON answer = crashing->waitForAnswer("s2");
    EXPECT_EQ(answer.value("type", ""), "resolve") << answer.dump();
    crashing->closeInput();
    crashing->readToEnd();
    EXPECT_EQ(crashing->process().wait(), 128 + SIGABRT) << crashing->process().errorOutput();
    return answer.contains("data") ? answer["data"].value("id", int64_t{0}) : 0;
  }

  // The crashed download taken back and ended: told saved, its video in `album` once, nothing
  // of it left in the documents folder or the journal.
  void expectTakenBackAndSavedOnce(const std::map<std::string, std::string>& assetsBefore, int64_t id,
                                   const std::string& album, size_t inAlbum) {
    auto ends = expectSoundAfterRestart(assetsBefore, /*recover=*/true);
    ASSERT_EQ(ends.count(id), 1u) << "not taken back";
    EXPECT_EQ(ends[id]["status"], "STATUS_SUCCESSFUL") << ends[id].dump();
    EXPECT_EQ(allAssets().size(), 2u) << "the video is saved at most once";
    EXPECT_EQ(assetsInAlbum(album).size(), inAlbum);
    EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});
    EXPECT_EQ(filesBelow(dataDir() / "Journal"), std::vector<std::string>{});
  }

  std::map<std::string, std::string> userFiles_;
};

class AbortAtStepTest : public CrashSafetyTest, public ::testing::WithParamInterface<int> {};

// A save into a new album is one block too (the album, the asset, the membership): after BEGIN
// (1), the rows (2), the file straight into the new album's folder (3), before COMMIT (4), after
// COMMIT (5).
TEST_P(AbortAtStepTest, ACrashAtThisStepOfASaveLosesNothing) {
  const int step = GetParam();
  {
    auto host = startHost();
    ASSERT_EQ(saveAndWait(*host, "s1", server.url("/clip.mp4"), "A", "before.mp4")["status"], "STATUS_SUCCESSFUL");
    ASSERT_EQ(finish(*host), 0);
  }
  // The user keeps a file of the save's name in the album's folder, and one of their own.
  plantUserFiles({"B/crash.mp4", "B/notes.txt", "A/before (2).mp4"});
  const auto assetsBefore = libraryVideos();

  auto crashing = startHostWith({{"NUVREL_TEST_ABORT_AT_STEP", std::to_string(step)}});
  crashing->send(callMessage("s2", "saveVideo", {{"url", server.url("/clip.mp4")}, {"album", "B"}, {"filename", "crash.mp4"}}));
  crashing->closeInput();
  crashing->readToEnd();
  ASSERT_EQ(crashing->process().wait(), 128 + SIGABRT) << crashing->process().errorOutput();

  expectSoundAfterRestart(assetsBefore);
  // The video is kept: as the downloaded file, and in the library once its row committed.
  EXPECT_TRUE(std::filesystem::exists(documentsDir() / "crash.mp4"));
  const bool filed = step >= 5;
  EXPECT_EQ(allAssets().size(), filed ? 2u : 1u);
  EXPECT_EQ(std::filesystem::exists(videosDir() / "B/crash (2).mp4"), filed);
  EXPECT_EQ(filesBelow(libraryDir() / "Assets"), std::vector<std::string>{});

  auto host = startHost();
  EXPECT_EQ(saveAndWait(*host, "s3", server.url("/clip.mp4"), "B", "after.mp4")["status"], "STATUS_SUCCESSFUL");
  EXPECT_EQ(finish(*host), 0);
  EXPECT_EQ(libraryProblems(), std::vector<std::string>{});
  EXPECT_EQ(assetsInAlbum("B").size(), filed ? 2u : 1u);
  EXPECT_TRUE(std::filesystem::exists(videosDir() / "B/after.mp4"));
  for (const auto& [file, digest] : userFiles_) EXPECT_EQ(digestOf(videosDir() / file), digest) << file;
}

// Before its block commits (steps 1-4), the video is saved again; from then on the journal names
// the asset, which the library holds: never saved a second time.
TEST_P(AbortAtStepTest, ARecoveryAfterACrashAtThisStepSavesTheVideoOnce) {
  {
    auto host = startHost();
    ASSERT_EQ(saveAndWait(*host, "s1", server.url("/clip.mp4"), "A", "before.mp4")["status"], "STATUS_SUCCESSFUL");
    ASSERT_EQ(finish(*host), 0);
  }
  plantUserFiles({"B/crash.mp4"});
  const auto assetsBefore = libraryVideos();
  const int64_t id = crashWhileSaving("B", GetParam());
  expectTakenBackAndSavedOnce(assetsBefore, id, "B", 1u);
  EXPECT_TRUE(std::filesystem::exists(videosDir() / "B/crash (2).mp4"));
}

INSTANTIATE_TEST_SUITE_P(Steps, AbortAtStepTest, ::testing::Range(1, 6));

class AbortAtStepIntoAnAlbumThereTest : public AbortAtStepTest {};

// A save into an album that is there is one block: after BEGIN (1), the rows (2), the file
// straight into the album folder (3), before COMMIT (4), after COMMIT (5).
TEST_P(AbortAtStepIntoAnAlbumThereTest, ACrashAtThisStepOfASaveLosesNothing) {
  const int step = GetParam();
  {
    auto host = startHost();
    ASSERT_EQ(saveAndWait(*host, "s1", server.url("/clip.mp4"), "A", "before.mp4")["status"], "STATUS_SUCCESSFUL");
    ASSERT_EQ(finish(*host), 0);
  }
  plantUserFiles({"A/crash.mp4", "A/notes.txt"});
  const auto assetsBefore = libraryVideos();

  auto crashing = startHostWith({{"NUVREL_TEST_ABORT_AT_STEP", std::to_string(step)}});
  crashing->send(callMessage("s2", "saveVideo", {{"url", server.url("/clip.mp4")}, {"album", "A"}, {"filename", "crash.mp4"}}));
  crashing->closeInput();
  crashing->readToEnd();
  ASSERT_EQ(crashing->process().wait(), 128 + SIGABRT) << crashing->process().errorOutput();

  expectSoundAfterRestart(assetsBefore);
  EXPECT_TRUE(std::filesystem::exists(documentsDir() / "crash.mp4"));
  const bool committed = step >= 5;
  EXPECT_EQ(allAssets().size(), committed ? 2u : 1u);
  EXPECT_EQ(std::filesystem::exists(videosDir() / "A/crash (2).mp4"), committed);
  EXPECT_EQ(assetsInAlbum("A").size(), committed ? 2u : 1u);
  EXPECT_EQ(filesBelow(libraryDir() / "Assets"), std::vector<std::string>{});

  auto host = startHost();
  EXPECT_EQ(saveAndWait(*host, "s3", server.url("/clip.mp4"), "A", "after.mp4")["status"], "STATUS_SUCCESSFUL");
  EXPECT_EQ(finish(*host), 0);
  EXPECT_EQ(libraryProblems(), std::vector<std::string>{});
  EXPECT_EQ(assetsInAlbum("A").size(), committed ? 3u : 2u);
  EXPECT_TRUE(std::filesystem::exists(videosDir() / "A/after.mp4"));
}

TEST_P(AbortAtStepIntoAnAlbumThereTest, ARecoveryAfterACrashAtThisStepSavesTheVideoOnce) {
  {
    auto host = startHost();
    ASSERT_EQ(saveAndWait(*host, "s1", server.url("/clip.mp4"), "A", "before.mp4")["status"], "STATUS_SUCCESSFUL");
    ASSERT_EQ(finish(*host), 0);
  }
  const auto assetsBefore = libraryVideos();
  const int64_t id = crashWhileSaving("A", GetParam());
  expectTakenBackAndSavedOnce(assetsBefore, id, "A", 2u);
}

INSTANTIATE_TEST_SUITE_P(Steps, AbortAtStepIntoAnAlbumThereTest, ::testing::Range(1, 6));

class AbortAtStepOfAGroupTest : public AbortAtStepTest {};

// Three downloads that end together are saved as one group (one transaction, a block each): after
// BEGIN (1), each block's rows (2-4), each file linked into the album folder (5-7), before COMMIT
// (8), after COMMIT (9). Each video is in the library once or not at all, the three alike; the
// recovery that follows saves each once, under a name of its own beside the user's file.
TEST_P(AbortAtStepOfAGroupTest, ACrashAtThisStepOfAGroupSavesEachVideoOnceOrNotAtAll) {
  const int step = GetParam();
  {
    auto host = startHost();
    ASSERT_EQ(saveAndWait(*host, "s1", server.url("/clip.mp4"), "A", "before.mp4")["status"], "STATUS_SUCCESSFUL");
    ASSERT_EQ(finish(*host), 0);
  }
  plantUserFiles({"A/g.mp4"});
  const auto assetsBefore = libraryVideos();

  auto crashing = startHostWith(
      {{"NUVREL_TEST_ABORT_AT_STEP", std::to_string(step)}, {"NUVREL_TEST_GROUP_FIRST_ENDS", "3"}});
  for (const std::string call : {"g1", "g2", "g3"}) {
    crashing->send(callMessage(call, "saveVideo", {{"url", server.url("/clip.mp4")}, {"album", "A"}, {"filename", "g.mp4"}}));
  }
  std::set<int64_t> ids;
  for (const std::string call : {"g1", "g2", "g3"}) {
    JSON answer = crashing->waitForAnswer(call);
    ASSERT_EQ(answer.value("type", ""), "resolve") << answer.dump();
    ids.insert(answer["data"].value("id", int64_t{0}));
  }
  crashing->closeInput();
  crashing->readToEnd();
  ASSERT_EQ(crashing->process().wait(), 128 + SIGABRT) << crashing->process().errorOutput();

  expectSoundAfterRestart(assetsBefore);
  const bool committed = step >= 9;
  EXPECT_EQ(allAssets().size(), committed ? 4u : 1u);
  EXPECT_EQ(assetsInAlbum("A").size(), committed ? 4u : 1u);
  EXPECT_EQ(filesBelow(documentsDir()).size(), 3u) << "each downloaded file is kept until its end is told";

  auto ends = expectSoundAfterRestart(assetsBefore, /*recover=*/true);
  for (int64_t id : ids) {
    ASSERT_EQ(ends.count(id), 1u) << "not taken back: " << id;
    EXPECT_EQ(ends[id]["status"], "STATUS_SUCCESSFUL") << ends[id].dump();
  }
  EXPECT_EQ(allAssets().size(), 4u) << "each video is saved once";
  EXPECT_EQ(assetsInAlbum("A").size(), 4u);
  EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});
  EXPECT_EQ(filesBelow(dataDir() / "Journal"), std::vector<std::string>{});
  for (const char* name : {"A/g (2).mp4", "A/g (3).mp4", "A/g (4).mp4"}) {
    EXPECT_TRUE(std::filesystem::exists(videosDir() / name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, AbortAtStepOfAGroupTest, ::testing::Range(1, 10));

// An instant of a save's end, named by the gate that holds the host there.
struct SaveInstant {
  const char* name;
  std::shared_ptr<PhaseGate> InProcessHost::Gates::*gate;
  bool albumThere;
};

void PrintTo(const SaveInstant& instant, std::ostream* out) {
  *out << instant.name << (instant.albumThere ? ", album there" : ", new album");
}

class HeldAtAnInstantTest : public CrashSafetyTest, public ::testing::WithParamInterface<SaveInstant> {
 protected:
  // The entry of download `id` as a later process would take it back from the journal's logs now.
  std::optional<DownloadJournalEntry> journaledNow(int64_t id) const {
    std::optional<DownloadJournalEntry> found;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(dataDir() / "Journal", error)) {
      if (file.path().extension() != LogDownloadJournal::kLogSuffix) continue;
      std::ifstream in(file.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto entries = LogDownloadJournal::parse(text).entries;
      if (auto entry = entries.find(id); entry != entries.end()) found = entry->second;
    }
    return found;
  }

  std::set<std::string> assetIdentifiers() const {
    std::set<std::string> identifiers;
    for (const auto& asset : allAssets()) identifiers.insert(asset.localIdentifier);
    return identifiers;
  }
};

TEST_P(HeldAtAnInstantTest, AKillHereLeavesTheJournalAndTheLibraryAgreeingAndNoEndUntold) {
  const SaveInstant& instant = GetParam();
  const std::string album = instant.albumThere ? "A" : "B";
  if (instant.albumThere) {
    ASSERT_EQ(openLibrary()->performChangesAndWait(
                  [](PhotoChangeRequests& requests) { requests.creationRequestForAssetCollection("A"); }),
              nullptr);
  }
  const auto assetsBefore = assetIdentifiers();
  InProcessHost host(dataDir(), libraryDir());
  PhaseGate& gate = *(host.gates.*instant.gate);
  gate.arm();
  host.send(callMessage("s1", "saveVideo", {{"url", server.url("/clip.mp4")}, {"album", album}, {"filename", "held.mp4"}}));
  const int64_t id = host.waitForAnswer("s1")["data"].value("id", int64_t{0});
  auto isEnd = [id](const JSON& m) {
    return m.value("type", "") == "event" && m.value("event", "") == "downloadComplete" &&
           m["data"].value("id", int64_t{0}) == id;
  };
  ASSERT_TRUE(gate.waitUntilReached());
  {
    // Held: what the disk holds now is what a kill now would leave.
    const auto entry = journaledNow(id);
    std::vector<std::string> made;
    for (const auto& asset : assetIdentifiers()) {
      if (!assetsBefore.count(asset)) made.push_back(asset);
    }
    ASSERT_LE(made.size(), 1u);
    if (!made.empty() && entry) {
      EXPECT_EQ(entry->assetIdentifier, made[0]) << "the journal does not name the asset: a recovery would save it again";
    }
    if (instant.gate == &InProcessHost::Gates::assetJournaled) {
      EXPECT_TRUE(made.empty()) << "the asset was journaled only once its block had been applied";
    }
    // An entry is struck out only once its end is written (a kill in between has it told again).
    if (!entry || instant.gate == &InProcessHost::Gates::strike) {
      EXPECT_NO_THROW(host.waitFor(isEnd, "the end of the download", std::chrono::seconds(10)))
          << "struck out of the journal before its end was written";
    }
  }
  gate.release();
  auto messages = host.finish();
  size_t ends = 0;
  for (const auto& message : messages) {
    if (!isEnd(message)) continue;
    ++ends;
    EXPECT_EQ(message["data"]["status"], "STATUS_SUCCESSFUL") << message.dump();
  }
  EXPECT_EQ(ends, 1u);
  EXPECT_EQ(assetsInAlbum(album).size(), 1u);
  EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});
  EXPECT_EQ(filesBelow(dataDir() / "Journal"), std::vector<std::string>{});
  EXPECT_EQ(libraryProblems(), std::vector<std::string>{});
}

using Gates = InProcessHost::Gates;
INSTANTIATE_TEST_SUITE_P(
    Instants, HeldAtAnInstantTest,
    ::testing::Values(SaveInstant{"BeforeTheAssetsBlock", &Gates::change, true},
                      SaveInstant{"BeforeTheAssetsBlock", &Gates::change, false},
                      SaveInstant{"AssetJournaled", &Gates::assetJournaled, true},
                      SaveInstant{"AssetJournaled", &Gates::assetJournaled, false},
                      SaveInstant{"AssetsBlockApplied", &Gates::applied, true},
                      SaveInstant{"AssetsBlockApplied", &Gates::applied, false},
                      SaveInstant{"BeforeTheLocalFileIsRemoved", &Gates::remove, true},
                      SaveInstant{"BeforeTheLocalFileIsRemoved", &Gates::remove, false},
                      SaveInstant{"BeforeTheEntryIsStruck", &Gates::strike, true},
                      SaveInstant{"BeforeTheEntryIsStruck", &Gates::strike, false},
                      SaveInstant{"AfterTheEntryIsStruck", &Gates::struck, true},
                      SaveInstant{"AfterTheEntryIsStruck", &Gates::struck, false}),
    [](const auto& info) { return std::string(info.param.name) + (info.param.albumThere ? "IntoAnAlbumThere" : "IntoANewAlbum"); });

TEST_F(CrashSafetyTest, SigkillAtRandomMomentsLosesNothingAndLeavesNothingBehind) {
  // A fixed seed: a failing round can be run again.
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> delayMs(0, 500);
  plantUserFiles({"Round 0/r0-0.mp4", "Round 1/r1-1.mp4", "Round 2/r2-2 (2).mp4", "Round 0/holiday.txt"});
  for (int round = 0; round < 12; ++round) {
    const int delay = delayMs(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed " + std::to_string(delay) + " ms in");
    const auto assetsBefore = libraryVideos();
    auto host = startHost();
    for (int i = 0; i < 4; ++i) {
      const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i) + ".mp4";
      host->send(callMessage(name, "saveVideo",
                             {{"url", server.url(i % 2 == 0 ? "/slow.mp4" : "/clip.mp4")},
                              {"album", "Round " + std::to_string(round % 3)},
                              {"filename", name}}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    host->process().signal(SIGKILL);
    EXPECT_EQ(host->process().wait(), 128 + SIGKILL);
    // The journal keeps the killed downloads' bodies: once they are taken back and saved,
    // nothing may be left.
    expectSoundAfterRestart(assetsBefore, /*recover=*/true);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace nuvrel
