// SPDX-License-Identifier: MIT
// Races of the plugin's calls with the ends of downloads, on the real platform in this process
// (so that ThreadSanitizer sees every thread): a cancel at each phase of a download's end
// (transfer, move into the documents folder, save into the library, deletion of the file), two
// cancels of one id, cancel-all while new saves arrive, two saves into one new album, and calls
// from many threads at once. Every call is settled exactly once, a download reports at most one
// "downloadComplete", and none once a cancel of it has been answered.

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/CapturedLog.h"
#include "hardening/HardeningFixture.h"
#include "hardening/InProcessHost.h"
#include "sdk/runtime/BridgeRouter.h"
#include "sdk/runtime/HostPlatform.h"
#include "platform/threads/MainLoopQueue.h"
#include "plugin/Nuvrel.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

bool isCompletion(const JSON& message) {
  return message.value("type", "") == "event" && message.value("event", "") == "downloadComplete";
}

bool isAnswer(const JSON& message) {
  const std::string type = message.value("type", "");
  return type == "resolve" || type == "reject";
}

// Where a message stands in the output, or -1.
long indexOf(const std::vector<JSON>& messages, const std::function<bool(const JSON&)>& match) {
  for (size_t i = 0; i < messages.size(); ++i) {
    if (match(messages[i])) return static_cast<long>(i);
  }
  return -1;
}

long answerIndex(const std::vector<JSON>& messages, const std::string& callId) {
  return indexOf(messages, [&](const JSON& m) { return isAnswer(m) && m.value("callId", "") == callId; });
}

std::vector<long> completionIndexes(const std::vector<JSON>& messages, int64_t id) {
  std::vector<long> found;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (isCompletion(messages[i]) && messages[i]["data"]["id"] == id) found.push_back(static_cast<long>(i));
  }
  return found;
}

class RaceTest : public ::testing::Test, public HardeningFixture {
 protected:
  RaceTest() {
    server.serveFile("/clip.mp4", TestVideos::video());
    // Sends a first part, then waits at the gate before the rest: a transfer under way.
    auto body = std::make_shared<std::string>(readFile(TestVideos::video()));
    server.serve("/gated.mp4", [this, body](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(body->size(), "video/mp4",
                                    [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                                      if (offset > 0) transferGate->pass();
                                      return sink.write(body->data() + offset, std::min<size_t>(length, 4096));
                                    });
    });
  }

  int64_t start(InProcessHost& host, const std::string& callId, const std::string& path, const std::string& album,
                const std::string& filename) {
    host.send(callMessage(callId, "saveVideo", {{"url", server.url(path)}, {"album", album}, {"filename", filename}}));
    JSON answer = host.waitForAnswer(callId);
    EXPECT_EQ(answer["type"], "resolve") << answer.dump();
    return answer["data"].value("id", int64_t{0});
  }

  // Every call answered exactly once, at most one completion per download; and the library and
  // the transfer folder are as they must be after any race.
  void expectSettledOnceAndSound(const std::vector<JSON>& messages, const std::vector<std::string>& callIds) {
    std::map<std::string, int> answers;
    std::map<int64_t, int> completions;
    for (const auto& message : messages) {
      if (isAnswer(message)) ++answers[message["callId"].get<std::string>()];
      if (isCompletion(message)) ++completions[message["data"]["id"].get<int64_t>()];
    }
    for (const auto& callId : callIds) EXPECT_EQ(answers[callId], 1) << callId;
    EXPECT_EQ(answers.size(), callIds.size());
    for (const auto& [id, count] : completions) EXPECT_EQ(count, 1) << "download " << id;
    EXPECT_EQ(filesBelow(dataDir() / "Transfers"), std::vector<std::string>{});
    EXPECT_EQ(libraryProblems(), std::vector<std::string>{});
  }

  std::shared_ptr<PhaseGate> transferGate = std::make_shared<PhaseGate>();
};

enum class Phase { transfer, move, save, remove };
const char* const kPhaseNames[] = {"Transfer", "Move", "Save", "Delete"};

class CancelRacingTheEndTest : public RaceTest, public ::testing::WithParamInterface<Phase> {};

TEST_P(CancelRacingTheEndTest, TheCancelIsAnsweredOnceAndNothingIsReportedAfterIt) {
  InProcessHost host(dataDir(), libraryDir());
  const Phase phase = GetParam();
  std::shared_ptr<PhaseGate> gate = phase == Phase::transfer ? transferGate
                                    : phase == Phase::move   ? host.gates.move
                                    : phase == Phase::save   ? host.gates.change
                                                             : host.gates.remove;
  gate->arm();
  const int64_t id = start(host, "s1", phase == Phase::transfer ? "/gated.mp4" : "/clip.mp4", "A", "clip.mp4");
  ASSERT_TRUE(gate->waitUntilReached());
  host.send(callMessage("c1", "cancel", {{"id", id}}));
  // During the transfer and the move the main queue is free, so the cancel is answered while
  // the download is held; the save and the deletion hold the main queue, so it waits for them.
  const bool cancelWins = phase == Phase::transfer || phase == Phase::move;
  if (cancelWins) {
    EXPECT_EQ(host.waitForAnswer("c1")["data"], (JSON{{"id", id}}));
  }
  gate->release();
  auto messages = host.finish();

  expectSettledOnceAndSound(messages, {"s1", "c1"});
  const long cancelled = answerIndex(messages, "c1");
  auto completions = completionIndexes(messages, id);
  if (cancelWins) {
    EXPECT_TRUE(completions.empty());
    EXPECT_TRUE(assetsInAlbum("A").empty());
  } else {
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_LT(completions[0], cancelled);
    EXPECT_EQ(messages[static_cast<size_t>(completions[0])]["data"]["status"], "STATUS_SUCCESSFUL");
    EXPECT_EQ(assetsInAlbum("A").size(), 1u);
    EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});
  }
  if (phase == Phase::transfer) {
    EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, CancelRacingTheEndTest,
                         ::testing::Values(Phase::transfer, Phase::move, Phase::save, Phase::remove),
                         [](const auto& info) { return std::string(kPhaseNames[static_cast<int>(info.param)]); });

TEST_F(RaceTest, TwoCancelsOfOneIdAreBothAnsweredAndTheDownloadEndsSilently) {
  InProcessHost host(dataDir(), libraryDir());
  transferGate->arm();
  const int64_t id = start(host, "s1", "/gated.mp4", "A", "clip.mp4");
  ASSERT_TRUE(transferGate->waitUntilReached());
  host.send(callMessage("c1", "cancel", {{"id", id}}));
  host.send(callMessage("c2", "cancel", {{"id", id}}));
  EXPECT_EQ(host.waitForAnswer("c1")["data"], (JSON{{"id", id}}));
  EXPECT_EQ(host.waitForAnswer("c2")["data"], (JSON{{"id", id}}));
  transferGate->release();
  auto messages = host.finish();
  expectSettledOnceAndSound(messages, {"s1", "c1", "c2"});
  EXPECT_TRUE(completionIndexes(messages, id).empty());
}

TEST_F(RaceTest, CancelAllWhileNewSavesArriveSilencesEveryDownloadItFound) {
  InProcessHost host(dataDir(), libraryDir());
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 12;
  std::vector<std::string> callIds;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) callIds.push_back("w" + std::to_string(w) + "-" + std::to_string(i));
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string callId = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (i % 4 == 3) {
          host.send(callMessage(callId, "cancelAllDownloads"));
        } else {
          host.send(callMessage(callId, "saveVideo",
                                {{"url", server.url("/clip.mp4")}, {"album", "Burst"}, {"filename", callId + ".mp4"}}));
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  auto messages = host.finish();
  expectSettledOnceAndSound(messages, callIds);

  // A download whose start was answered before a cancel-all was answered reports nothing after it.
  std::vector<std::pair<long, int64_t>> starts;  // answer index, id
  std::vector<long> cancelAlls;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].value("type", "") != "resolve") continue;
    if (messages[i].contains("data") && messages[i]["data"].contains("status")) {
      starts.emplace_back(static_cast<long>(i), messages[i]["data"]["id"].get<int64_t>());
    } else if (!messages[i].contains("data")) {
      cancelAlls.push_back(static_cast<long>(i));
    }
  }
  size_t successful = 0;
  for (const auto& [started, id] : starts) {
    for (long completion : completionIndexes(messages, id)) {
      for (long cancelAll : cancelAlls) {
        EXPECT_FALSE(started < cancelAll && cancelAll < completion) << "download " << id << " reported after a cancel-all";
      }
      successful += messages[static_cast<size_t>(completion)]["data"]["status"] == "STATUS_SUCCESSFUL";
    }
  }
  EXPECT_EQ(assetsInAlbum("Burst").size(), successful);
}

TEST_F(RaceTest, TwoSavesIntoOneNewAlbumMakeOneAlbum) {
  InProcessHost host(dataDir(), libraryDir());
  host.send(callMessage("s1", "saveVideo", {{"url", server.url("/clip.mp4")}, {"album", "Fresh"}, {"filename", "1.mp4"}}));
  host.send(callMessage("s2", "saveVideo", {{"url", server.url("/clip.mp4")}, {"album", "Fresh"}, {"filename", "2.mp4"}}));
  auto messages = host.finish();
  expectSettledOnceAndSound(messages, {"s1", "s2"});
  size_t fresh = 0;
  for (const auto& album : albums()) {
    if (album.title != "Fresh") continue;
    ++fresh;
    EXPECT_EQ(album.assetCount, 2);
  }
  EXPECT_EQ(fresh, 1u);
}

// A bridge may call from any thread: calls from four at once, on the real platform.
TEST_F(RaceTest, CallsFromManyThreadsAtOnceAreEachSettledOnce) {
  auto main = std::make_shared<MainLoopQueue>();
  std::thread mainThread([&] { main->run(); });
  {
    HostPlatform::Options options;
    options.dataDir = dataDir().string();
    options.libraryDir = libraryDir().string();
    options.photosAccess = PhotosAccess::authorized;
    options.mainQueue = main;
    options.log = std::make_shared<CapturedLog>();
    HostPlatform platform(std::move(options));

    std::mutex mutex;
    std::vector<JSON> out;
    auto router = std::make_shared<BridgeRouter>([&](const JSON& message) {
      std::lock_guard<std::mutex> lock(mutex);
      out.push_back(message);
    });
    auto plugin = std::make_shared<Nuvrel>();
    router->registerPlugin(plugin);

    constexpr int kThreads = 4;
    constexpr int kCalls = 16;
    std::atomic<int64_t> lastId{0};
    std::vector<std::string> callIds;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kCalls; ++i) callIds.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
      callers.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t));
        for (int i = 0; i < kCalls; ++i) {
          const std::string callId = "t" + std::to_string(t) + "-" + std::to_string(i);
          switch (random() % 6) {
            case 0:
              router->handleMessage(callMessage(callId, "cancel", {{"id", lastId.load()}}));
              break;
            case 1:
              router->handleMessage(callMessage(callId, "getActiveDownloads"));
              break;
            case 2:
              router->handleMessage(callMessage(callId, "cancelAllDownloads"));
              break;
            default:
              router->handleMessage(callMessage(
                  callId, "saveVideo", {{"url", server.url("/clip.mp4")}, {"album", "T"}, {"filename", callId + ".mp4"}}));
              for (const auto& task : plugin->downloadManager()->getDownloads()) lastId = std::max(lastId.load(), task->id());
          }
        }
      });
    }
    for (auto& caller : callers) caller.join();
    // The first saves ask for access, and are answered (and start their downloads) on the
    // prompt's own thread, after their callers have returned: wait for every answer, then let
    // the downloads end, then count. Nothing may answer once `out` is gone.
    const auto deadline = std::chrono::steady_clock::now() + InProcessHost::kFailSafe;
    auto answered = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      size_t count = 0;
      for (const auto& message : out) count += isAnswer(message) ? 1 : 0;
      return count >= callIds.size();
    };
    while (!answered() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (;;) {
      bool running = false;
      for (const auto& task : plugin->downloadManager()->getDownloads()) {
        running = running || task->snapshot().status == DownloadStatus::downloading || task->snapshot().status == DownloadStatus::completed;
      }
      if (!running || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    main->sync([] {});  // the notifications of the last ends have run
    std::vector<JSON> messages;
    {
      std::lock_guard<std::mutex> lock(mutex);
      messages = out;
    }
    std::map<std::string, int> answers;
    std::map<int64_t, int> completions;
    for (const auto& message : messages) {
      if (isAnswer(message)) ++answers[message["callId"].get<std::string>()];
      if (isCompletion(message)) ++completions[message["data"]["id"].get<int64_t>()];
    }
    for (const auto& callId : callIds) EXPECT_EQ(answers[callId], 1) << callId;
    for (const auto& [id, count] : completions) EXPECT_EQ(count, 1) << "download " << id;

    plugin->downloadManager()->cancelAll();
  }
  main->stop();
  mainThread.join();
  EXPECT_EQ(libraryProblems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nuvrel
