// SPDX-License-Identifier: MIT
// Downloads that survive their host: a host killed in the middle, a new host with the same data
// folder whose script calls recoverDownloads.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "hosts/HostTestSupport.h"
#include "support/RangeServer.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

constexpr int64_t kLargeBytes = 64 * 1024 * 1024;

bool isCompletionOf(const JSON& message, int64_t id) {
  return message.value("type", "") == "event" && message.value("event", "") == "downloadComplete" &&
         message["data"].value("id", int64_t{0}) == id;
}

class RecoveryTest : public HostFixture, public ::testing::Test {
 protected:
  JSON save(HostSession& host, const std::string& callId, const std::string& url) {
    host.send(callMessage(callId, "saveVideo", {{"url", url}, {"album", "Kept"}, {"filename", "clip.mp4"}}));
    return host.waitForAnswer(callId);
  }
  JSON recover(HostSession& host, const std::string& callId) {
    host.send(callMessage(callId, "recoverDownloads"));
    return host.waitForAnswer(callId);
  }
  // Kills the host at once, as a crash or a power cut would.
  static void kill(HostSession& host) {
    host.process().signal(SIGKILL);
    host.process().wait();
  }
  int64_t bytesReported(HostSession& host, int64_t id, int64_t atLeast) {
    JSON progress = host.waitForEvent("downloadProgress", [&](const JSON& data) {
      auto entry = data.find(std::to_string(id));
      return entry != data.end() && entry->value("bytesDownloaded", int64_t{0}) >= atLeast;
    });
    return progress["data"][std::to_string(id)]["bytesDownloaded"];
  }

  // `nuvrel save` stopped by `signalNumber` while its download is held at a quarter of its body:
  // it exits at once, saying how many downloads can be resumed and with what command; that command,
  // run as given, finishes the download from its partial body.
  void saveStoppedThenResumed(int signalNumber) {
    RangeServer served(server, "/large.mp4", TestVideos::largeVideo(kLargeBytes), kLargeBytes / 4);
    std::string message;
    {
      auto save = startCommand(
          {"save", server.url("/large.mp4"), "--album", "Kept", "--filename", "clip.mp4", "--photos-access", "authorized"});
      // Plain lines (the output is no terminal): a progress line with bytes received, so that the
      // body has a part on disk (the rest is held until the release).
      const std::string prefix = "clip.mp4: ";
      bool receiving = false;
      while (auto line = save->readLine()) {
        const bool progress = line->rfind(prefix, 0) == 0 && line->size() > prefix.size() &&
                              std::isdigit(static_cast<unsigned char>((*line)[prefix.size()]));
        if (progress && line->rfind(prefix + "0 B", 0) != 0) {
          receiving = true;
          break;
        }
      }
      ASSERT_TRUE(receiving) << save->errorOutput();
      save->signal(signalNumber);
      EXPECT_EQ(save->wait(), 128 + signalNumber);
      message = save->errorOutput();
    }
    const std::string said = "nuvrel: stopped; 1 download(s) can be resumed with:\n  ";
    const size_t at = message.find(said);
    ASSERT_NE(at, std::string::npos) << message;
    const size_t from = at + said.size();
    const std::string command = message.substr(from, message.find('\n', from) - from);
    EXPECT_EQ(command, "nuvrel resume --bundle-id org.nuvrel.host --data-dir " + dataDir().string() +
                           " --library " + libraryDir().string());
    EXPECT_FALSE(filesBelow(dataDir() / "Journal").empty()) << "the journal keeps the download";
    EXPECT_TRUE(assetsInAlbum("Kept").empty());
    served.release();

    auto resumed = runCommandLine(command);
    EXPECT_EQ(resumed.status, 0) << resumed.output << resumed.errorOutput;
    const std::string resuming = "clip.mp4: resuming\n";
    const size_t resumedAt = resumed.output.find(resuming);
    ASSERT_NE(resumedAt, std::string::npos) << resumed.output;
    // The first line of progress starts from the bytes kept, of the whole file's size.
    const size_t firstFrom = resumedAt + resuming.size();
    const std::string first = resumed.output.substr(firstFrom, resumed.output.find('\n', firstFrom) - firstFrom);
    EXPECT_EQ(first.rfind("clip.mp4: ", 0), 0u) << resumed.output;
    EXPECT_EQ(first.rfind("clip.mp4: 0 B", 0), std::string::npos) << resumed.output;
    EXPECT_NE(first.find(" of 64.0 MiB"), std::string::npos) << resumed.output;
    EXPECT_NE(resumed.output.find("clip.mp4: saved\n"), std::string::npos) << resumed.output;

    auto assets = assetsInAlbum("Kept");
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets[0].originalFileName, "clip.mp4");
    EXPECT_EQ(assets[0].bytes, kLargeBytes);
    auto starts = served.starts();
    // The resume goes on from the partial body (a retry of it may go on further), never from zero.
    ASSERT_GE(starts.size(), 2u) << ::testing::PrintToString(starts);
    EXPECT_EQ(starts[0], 0);
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_GT(starts[i], 0) << ::testing::PrintToString(starts);
    EXPECT_EQ(filesBelow(dataDir() / "Journal"), std::vector<std::string>{});
    EXPECT_EQ(filesBelow(dataDir() / "Transfers"), std::vector<std::string>{});
    EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});

    // Nothing is left to take back, and saying so is no failure.
    auto again = runCommandLine(command);
    EXPECT_EQ(again.status, 0) << again.errorOutput;
    EXPECT_NE(again.output.find("waiting to be resumed"), std::string::npos) << again.output;
    EXPECT_EQ(assetsInAlbum("Kept").size(), 1u);
  }

  std::vector<std::string> leftovers() {
    std::vector<std::string> files;
    for (const auto& file : filesBelow(dataDir())) files.push_back(file);
    return files;
  }
};

TEST_F(RecoveryTest, SaveStoppedByCtrlCSaysHowToResumeAndResumeFinishesTheDownload) {
  saveStoppedThenResumed(SIGINT);
}

TEST_F(RecoveryTest, SaveStoppedBySIGTERMSaysHowToResumeAndResumeFinishesTheDownload) {
  saveStoppedThenResumed(SIGTERM);
}

TEST_F(RecoveryTest, AKilledHostsDownloadComesBackUnderItsIdAndResumesFromItsBody) {
  RangeServer served(server, "/large.mp4", TestVideos::largeVideo(kLargeBytes), 16 * 1024 * 1024);
  int64_t id = 0;
  int64_t before = 0;
  {
    auto host = startHost();
    JSON answer = save(*host, "s1", server.url("/large.mp4"));
    ASSERT_EQ(answer["type"], "resolve") << answer.dump();
    id = answer["data"]["id"];
    before = bytesReported(*host, id, 1);
    kill(*host);
  }
  EXPECT_FALSE(leftovers().empty()) << "the journal keeps the download";
  const auto bodies = filesBelow(dataDir() / "Transfers");
  ASSERT_EQ(bodies.size(), 1u) << ::testing::PrintToString(bodies);
  const auto kept = static_cast<int64_t>(std::filesystem::file_size(dataDir() / "Transfers" / bodies[0]));
  ASSERT_GT(kept, 0);
  served.release();

  auto host = startHost();
  JSON taken = recover(*host, "r1");
  ASSERT_EQ(taken["type"], "resolve") << taken.dump();
  ASSERT_TRUE(taken["data"].contains(std::to_string(id))) << taken.dump();
  EXPECT_EQ(taken["data"][std::to_string(id)]["id"], id);
  EXPECT_EQ(taken["data"][std::to_string(id)]["status"], "STATUS_RUNNING");
  EXPECT_EQ(taken["data"][std::to_string(id)]["filename"], "clip.mp4");
  // The answer and the first progress report count the bytes kept, of the whole file.
  JSON firstProgress;
  for (const auto& m : host->received) {
    if (m["type"] == "event" && m["event"] == "downloadProgress" && m["data"].contains(std::to_string(id))) {
      firstProgress = m["data"];
      break;
    }
  }
  if (firstProgress.is_null()) {
    firstProgress = host->waitForEvent("downloadProgress", [&](const JSON& data) {
      return data.contains(std::to_string(id));
    })["data"];
  }
  for (const JSON& shown : {taken["data"][std::to_string(id)], firstProgress[std::to_string(id)]}) {
    EXPECT_GE(shown.value("bytesDownloaded", int64_t{0}), kept) << shown.dump();
    EXPECT_EQ(shown.value("totalBytes", int64_t{0}), kLargeBytes) << shown.dump();
  }

  JSON done = host->waitFor([&](const JSON& m) { return isCompletionOf(m, id); }, "the end of the taken-back download");
  EXPECT_EQ(done["data"], (JSON{{"status", "STATUS_SUCCESSFUL"}, {"reason", "NONE"}, {"filename", "clip.mp4"}, {"id", id}}));

  // A new download gets an id above the journal's.
  server.serveFile("/small.mp4", TestVideos::video());
  JSON next = save(*host, "s2", server.url("/small.mp4"));
  ASSERT_EQ(next["type"], "resolve") << next.dump();
  EXPECT_GT(next["data"]["id"].get<int64_t>(), id);
  host->waitFor([&](const JSON& m) { return isCompletionOf(m, next["data"]["id"]); }, "the new download");
  host->closeInput();
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);

  // The continuation asked for the bytes after those on disk before the kill.
  auto starts = served.starts();
  ASSERT_EQ(starts.size(), 2u) << ::testing::PrintToString(starts);
  EXPECT_EQ(starts[0], 0);
  EXPECT_GE(starts[1], before);
  auto assets = assetsInAlbum("Kept");
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].bytes + assets[1].bytes, kLargeBytes + static_cast<int64_t>(std::filesystem::file_size(TestVideos::video())));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RecoveryTest, AHostKilledBetweenTheTransferAndTheSaveHasTheFileSavedOnce) {
  server.serveFile("/clip.mp4", TestVideos::video());
  int64_t id = 0;
  {
    // The library ends the process at the first step of the save: the transfer is over, the
    // file waits in the documents folder.
    ::setenv("NUVREL_TEST_ABORT_AT_STEP", "1", 1);
    auto host = startHost();
    ::unsetenv("NUVREL_TEST_ABORT_AT_STEP");
    JSON answer = save(*host, "s1", server.url("/clip.mp4"));
    ASSERT_EQ(answer["type"], "resolve") << answer.dump();
    id = answer["data"]["id"];
    host->readToEnd();
    int status = host->process().wait();
    EXPECT_NE(status, 0);
  }
  EXPECT_EQ(assetsInAlbum("Kept").size(), 0u);
  EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{"clip.mp4"});

  auto host = startHost();
  JSON taken = recover(*host, "r1");
  ASSERT_EQ(taken["type"], "resolve") << taken.dump();
  ASSERT_TRUE(taken["data"].contains(std::to_string(id))) << taken.dump();
  // The whole file is held already.
  const auto whole = static_cast<int64_t>(std::filesystem::file_size(TestVideos::video()));
  EXPECT_EQ(taken["data"][std::to_string(id)].value("bytesDownloaded", int64_t{0}), whole) << taken.dump();
  EXPECT_EQ(taken["data"][std::to_string(id)].value("totalBytes", int64_t{0}), whole) << taken.dump();
  JSON done = host->waitFor([&](const JSON& m) { return isCompletionOf(m, id); }, "the save of the finished file");
  EXPECT_EQ(done["data"]["status"], "STATUS_SUCCESSFUL") << done.dump();
  // Nothing more is taken back: the journal is empty.
  JSON again = recover(*host, "r2");
  EXPECT_EQ(again["data"], JSON::object());
  host->closeInput();
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);

  EXPECT_EQ(server.requestCount("/clip.mp4"), 1) << "the finished file is saved, not fetched again";
  auto assets = assetsInAlbum("Kept");
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].originalFileName, "clip.mp4");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RecoveryTest, AppsThatNeverRecoverSeeNothingTakenBackAndRunningDownloadsAreNotTakenTwice) {
  RangeServer served(server, "/large.mp4", TestVideos::largeVideo(kLargeBytes), 4 * 1024 * 1024);
  auto first = startHost();
  JSON answer = save(*first, "s1", server.url("/large.mp4"));
  ASSERT_EQ(answer["type"], "resolve") << answer.dump();
  const int64_t id = answer["data"]["id"];
  bytesReported(*first, id, 1);

  // A second live process of the app: the running download is the first one's.
  auto second = startHost();
  JSON taken = recover(*second, "r1");
  ASSERT_EQ(taken["type"], "resolve") << taken.dump();
  EXPECT_EQ(taken["data"], JSON::object());
  // Its own calls list nothing it did not start.
  second->send(callMessage("l1", "getActiveDownloads"));
  EXPECT_EQ(second->waitForAnswer("l1")["data"], JSON::object());
  second->closeInput();
  second->readToEnd();
  EXPECT_EQ(second->process().wait(), 0);

  served.release();
  first->waitFor([&](const JSON& m) { return isCompletionOf(m, id); }, "the end of the first host's download");
  first->closeInput();
  first->readToEnd();
  EXPECT_EQ(first->process().wait(), 0);
  EXPECT_EQ(assetsInAlbum("Kept").size(), 1u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RecoveryTest, TwoHostsOfOneAppStartingDownloadsAtOnceGiveEachItsOwnIdAndLoseNone) {
  // Each download is held after its first bytes, so that both hosts still run all of them when
  // they are killed.
  constexpr int kEach = 4;
  std::vector<std::function<void()>> releases;
  for (const char* host : {"a", "b"}) {
    for (int i = 0; i < kEach; ++i) {
      releases.push_back(serveHeld("/" + std::string(host) + std::to_string(i) + ".mp4", TestVideos::video()));
    }
  }
  std::set<int64_t> ids;
  {
    auto first = startHost();
    auto second = startHost();
    // Both hosts are given all their saves before either answers: they choose ids at the same time.
    for (int i = 0; i < kEach; ++i) {
      for (auto [host, name] : {std::pair{first.get(), "a"}, std::pair{second.get(), "b"}}) {
        const std::string file = name + std::to_string(i) + ".mp4";
        host->send(callMessage(file, "saveVideo",
                               {{"url", server.url("/" + file)}, {"album", "Kept"}, {"filename", file}}));
      }
    }
    for (HostSession* host : {first.get(), second.get()}) {
      // The answers, in whatever order they come.
      for (int answered = 0; answered < kEach; ++answered) {
        JSON answer = host->waitFor([](const JSON& m) { return m.contains("callId"); }, "the answers to the saves");
        ASSERT_EQ(answer["type"], "resolve") << answer.dump();
        EXPECT_TRUE(ids.insert(answer["data"]["id"].get<int64_t>()).second) << "id given twice: " << answer.dump();
      }
    }
    kill(*first);
    kill(*second);
  }
  ASSERT_EQ(ids.size(), size_t{2 * kEach});
  for (auto& release : releases) release();

  auto host = startHost();
  JSON taken = recover(*host, "r1");
  ASSERT_EQ(taken["type"], "resolve") << taken.dump();
  std::set<int64_t> takenIds;
  for (const auto& [key, snapshot] : taken["data"].items()) takenIds.insert(snapshot["id"].get<int64_t>());
  EXPECT_EQ(takenIds, ids) << taken.dump();
  // The ends, in whatever order they come.
  for (std::set<int64_t> ended; ended.size() < takenIds.size();) {
    JSON done = host->waitFor([](const JSON& m) { return m.value("event", "") == "downloadComplete"; },
                              "the ends of the taken-back downloads");
    EXPECT_EQ(done["data"]["status"], "STATUS_SUCCESSFUL") << done.dump();
    EXPECT_TRUE(ended.insert(done["data"]["id"].get<int64_t>()).second) << done.dump();
  }
  host->closeInput();
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);
  EXPECT_EQ(assetsInAlbum("Kept").size(), size_t{2 * kEach}) << "every video saved, none lost";
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RecoveryTest, TwoSavesOfOneAppStoppedTogetherAreAllResumed) {
  constexpr int kEach = 4;
  std::vector<std::function<void()>> releases;
  std::vector<std::vector<std::string>> urls(2);
  for (int save = 0; save < 2; ++save) {
    for (int i = 0; i < kEach; ++i) {
      const std::string path = "/s" + std::to_string(save) + "-" + std::to_string(i) + ".mp4";
      releases.push_back(serveHeld(path, TestVideos::video()));
      urls[save].push_back(server.url(path));
    }
  }
  std::vector<std::unique_ptr<ChildProcess>> saves;
  for (int save = 0; save < 2; ++save) {
    std::vector<std::string> arguments = {"save"};
    arguments.insert(arguments.end(), urls[save].begin(), urls[save].end());
    for (const char* option : {"--album", "Kept", "--photos-access", "authorized"}) arguments.push_back(option);
    saves.push_back(startCommand(arguments));
  }
  for (int save = 0; save < 2; ++save) {
    // Plain lines (the output is no terminal): every download has shown bytes received, so each
    // is in the journal.
    std::set<std::string> receiving;
    while (receiving.size() < size_t{kEach}) {
      auto line = saves[save]->readLine();
      ASSERT_TRUE(line) << saves[save]->errorOutput();
      const size_t colon = line->find(".mp4: ");
      if (colon != std::string::npos && std::isdigit(static_cast<unsigned char>((*line)[colon + 6])) &&
          line->compare(colon + 6, 3, "0 B") != 0) {
        receiving.insert(line->substr(0, colon));
      }
    }
  }
  for (auto& save : saves) save->signal(SIGINT);
  for (auto& save : saves) {
    EXPECT_EQ(save->wait(), 128 + SIGINT);
    EXPECT_NE(save->errorOutput().find("nuvrel: stopped; 4 download(s) can be resumed"), std::string::npos)
        << save->errorOutput();
  }
  for (auto& release : releases) release();

  auto resumed = runCommand({"resume", "--data-dir", dataDir().string()});
  EXPECT_EQ(resumed.status, 0) << resumed.output << resumed.errorOutput;
  std::set<std::string> names;
  for (const auto& asset : assetsInAlbum("Kept")) names.insert(asset.originalFileName);
  EXPECT_EQ(names.size(), size_t{2 * kEach}) << "every video saved, none lost: " << resumed.output;
}

TEST_F(RecoveryTest, NamesAndRecordsTheJournalCannotReadStopNoHostAndTheRestIsTakenBack) {
  auto release = serveHeld("/clip.mp4", TestVideos::video());
  int64_t id = 0;
  {
    auto host = startHost();
    JSON answer = save(*host, "s1", server.url("/clip.mp4"));
    ASSERT_EQ(answer["type"], "resolve") << answer.dump();
    id = answer["data"]["id"];
    kill(*host);
  }
  release();
  // A folder named like an entry whose id no number holds, and a log of a later release (one
  // record of a kind this one does not know: its length, the CRC-32 of "Zabcd", then "Zabcd"),
  // beside the killed host's log.
  std::filesystem::create_directories(dataDir() / "Journal" / "9999999999999999999");
  std::ofstream(dataDir() / "Journal" / "1-1-1.log", std::ios::binary)
      << std::string("\x05\0\0\0\x7a\x32\x47\x78" "Zabcd", 13);

  auto host = startHost();
  host->send(callMessage("l1", "getActiveDownloads"));
  JSON listed = host->waitForAnswer("l1");
  EXPECT_EQ(listed["type"], "resolve") << listed.dump();
  JSON taken = recover(*host, "r1");
  ASSERT_EQ(taken["type"], "resolve") << taken.dump();
  ASSERT_TRUE(taken["data"].contains(std::to_string(id))) << taken.dump();
  JSON done = host->waitFor([&](const JSON& m) { return isCompletionOf(m, id); }, "the end of the taken-back download");
  EXPECT_EQ(done["data"]["status"], "STATUS_SUCCESSFUL") << done.dump();
  host->closeInput();
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);
  EXPECT_EQ(assetsInAlbum("Kept").size(), 1u);
  EXPECT_EQ(filesBelow(dataDir() / "Journal"), std::vector<std::string>{"Damaged/1-1-1.log"})
      << "what cannot be read is kept aside";
}

TEST_F(RecoveryTest, KillsAtRandomMomentsNeverDuplicateLoseOrLeaveAFile) {
  // Served in pieces with a pause between: a transfer of a second or two, so that kills land
  // before it, in it, and after it.
  const std::string file = TestVideos::largeVideo(kLargeBytes);
  serveSlowly("/large.mp4", file, 1024 * 1024);
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> delayMs(0, 2500);

  std::optional<int64_t> id;
  for (int round = 0; round < 10; ++round) {
    auto host = startHost();
    if (!id) {
      JSON answer = save(*host, "s", server.url("/large.mp4"));
      ASSERT_EQ(answer["type"], "resolve") << answer.dump();
      id = answer["data"]["id"];
    } else {
      JSON taken = recover(*host, "r");
      ASSERT_EQ(taken["type"], "resolve") << taken.dump();
      // Taken back under its own id, unless a round before saw it saved.
      for (const auto& [key, snapshot] : taken["data"].items()) EXPECT_EQ(snapshot["id"], *id);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    kill(*host);
  }

  auto host = startHost();
  JSON taken = recover(*host, "last");
  ASSERT_EQ(taken["type"], "resolve") << taken.dump();
  if (taken["data"].contains(std::to_string(*id))) {
    host->waitFor([&](const JSON& m) { return isCompletionOf(m, *id); }, "the end of the taken-back download");
  }
  host->closeInput();
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);

  auto assets = assetsInAlbum("Kept");
  ASSERT_EQ(assets.size(), 1u) << "one video, neither lost nor saved twice";
  EXPECT_EQ(assets[0].bytes, kLargeBytes);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nuvrel
