// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "PluginFixture.h"
#include "platform/threads/MainLoopQueue.h"
#include "platform/threads/ThreadDispatch.h"

namespace nuvrel {
namespace {

using std::chrono::milliseconds;

// Drives the loop that emits downloadProgress events and checks its timing, its end and its
// restarts. Downloads are started through the fixture, the fake queues are run on virtual time,
// and the events kept by the bridge are counted, with one event standing for one pass over the
// active downloads. The flag read through isProgressCheckerRunning is checked beside the event
// count, because a stop clears it while a pass may still be waiting. Two further tests aim at the
// moment the loop ends: one starts a download exactly then, the other lets real threads race.
std::set<std::string> keysOf(const JSON& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

class ProgressReporterTest : public PluginTest {
 protected:
  // Counts passes that reported something, not downloads: two active downloads still share one
  // event.
  size_t progressEvents() const { return bridge->count("downloadProgress"); }
  // Needs at least one event, since back() on an empty vector is undefined; the tests assert the
  // count first.
  JSON lastProgress() const { return bridge->events("downloadProgress").back().data; }
  int64_t idOf(const std::shared_ptr<RecordedCall>& answer) { return answer->data().value("id", int64_t{0}); }
};

TEST_F(ProgressReporterTest, ReportsAtOnceThenOneSecondAfterEachPass) {
  auto answer = startDownload();
  const int64_t id = idOf(answer);
  EXPECT_EQ(progressEvents(), 0u);  // nothing before the queues run

  drain();
  ASSERT_EQ(progressEvents(), 1u);
  // Compares the whole event, so an added or missing field fails here too. Both byte figures are 0
  // because the session has delivered nothing yet.
  EXPECT_EQ(lastProgress(), (JSON{{std::to_string(id), {{"id", id}, {"status", "STATUS_RUNNING"}, {"reason", "NONE"},
                                                          {"filename", "clip.mp4"}, {"bytesDownloaded", 0},
                                                          {"totalBytes", 0}}}}));

  // New data does not cause a report by itself: the 50 of 200 bytes show up with the next timed
  // pass.
  fake.sessions->writeData(fake.sessions->lastTask(), 50, 200, 0.3);
  // 999 ms and then 1 ms pin the interval from both sides: no pass before 1000 ms, one exactly at
  // it.
  after(milliseconds(999));
  EXPECT_EQ(progressEvents(), 1u);
  after(milliseconds(1));
  ASSERT_EQ(progressEvents(), 2u);
  EXPECT_EQ(lastProgress()[std::to_string(id)]["bytesDownloaded"], 50);
  EXPECT_EQ(lastProgress()[std::to_string(id)]["totalBytes"], 200);

  // Three steps of a second, with the queues run after each, bring the count from 2 to 5.
  for (int second = 0; second < 3; ++second) after(milliseconds(1000));
  EXPECT_EQ(progressEvents(), 5u);
  EXPECT_TRUE(plugin->isProgressCheckerRunning());
}

TEST_F(ProgressReporterTest, EndsAtTheFirstPassThatFindsNoActiveDownload) {
  auto answer = startDownload();
  drain();
  ASSERT_EQ(progressEvents(), 1u);

  // Changes the status on the task itself, without the session. The task is then no longer active,
  // which is what the next pass looks at.
  registered(idOf(answer))->update([](DownloadTask::Fields& fields) { fields.status = DownloadStatus::completed; });
  after(milliseconds(1000));
  // The pass that finds nothing active emits no empty event, so the count stays at 1.
  EXPECT_EQ(progressEvents(), 1u);
  EXPECT_FALSE(plugin->isProgressCheckerRunning());
  EXPECT_EQ(fake.dispatcher->pendingCount(), 0u);  // no pass left waiting

  // A later download gets a loop of its own.
  startDownload("other.mp4");
  drain();
  // One event from the first loop plus the immediate report of the new one.
  EXPECT_EQ(progressEvents(), 2u);
  EXPECT_TRUE(plugin->isProgressCheckerRunning());
}

TEST_F(ProgressReporterTest, OneLoopReportsEveryActiveDownload) {
  auto first = startDownload("a.mp4");
  auto second = startDownload("b.mp4");
  // Asks for a start once more, on top of the two downloads; one event after the drain shows that
  // the requests shared a loop.
  plugin->startCheckingProgress();
  drain();
  ASSERT_EQ(progressEvents(), 1u);
  JSON data = lastProgress();
  EXPECT_EQ(keysOf(data), (std::set<std::string>{std::to_string(idOf(first)), std::to_string(idOf(second))}));
  for (const auto& [key, snapshot] : data.items()) {
    EXPECT_EQ(snapshot["status"], "STATUS_RUNNING");
    EXPECT_EQ(key, std::to_string(snapshot["id"].get<int64_t>()));
  }
  after(milliseconds(1000));
  // Still one event a second: a loop for each download would have added two here.
  EXPECT_EQ(progressEvents(), 2u);
}

TEST_F(ProgressReporterTest, AStartWithNothingActiveEmitsNothing) {
  // Called directly, as no download is there to start the loop. After the drain the flag must be
  // down and no timed pass may be left in the queue.
  plugin->startCheckingProgress();
  drain();
  EXPECT_EQ(progressEvents(), 0u);
  EXPECT_FALSE(plugin->isProgressCheckerRunning());
  EXPECT_EQ(fake.dispatcher->pendingCount(), 0u);
}

TEST_F(ProgressReporterTest, AStartAfterAStopDoesNotMakeASecondLoop) {
  startDownload();
  drain();
  ASSERT_EQ(progressEvents(), 1u);

  // The old loop still waits for its next pass when the flag is cleared and a new loop starts.
  plugin->stopCheckingProgress();
  EXPECT_FALSE(plugin->isProgressCheckerRunning());
  plugin->startCheckingProgress();
  drain();
  EXPECT_TRUE(plugin->isProgressCheckerRunning());
  // Taken as a base because the restart may or may not report at once; the test fixes only the
  // rate that follows.
  size_t afterRestart = progressEvents();

  for (int second = 1; second <= 3; ++second) {
    after(milliseconds(1000));
    // Two loops side by side would add two events a second, giving afterRestart + 2 already in the
    // first round.
    EXPECT_EQ(progressEvents(), afterRestart + second) << "passes in second " << second;
  }
}

TEST_F(ProgressReporterTest, AStopDoesNotEndTheLoopWhileDownloadsRun) {
  startDownload();
  drain();
  // Clears the flag but leaves the waiting pass alone. With the download still active, two more
  // passes report (1 + 2 = 3) while the flag stays false, so a false flag does not prove that the
  // loop is gone.
  plugin->stopCheckingProgress();
  after(milliseconds(1000));
  after(milliseconds(1000));
  EXPECT_EQ(progressEvents(), 3u);
  EXPECT_FALSE(plugin->isProgressCheckerRunning());
}

// A manager that runs `onEmpty` once, the first time it answers that nothing is active.
class HookedManager : public DownloadManager {
 public:
  // Takes the real answer first, runs the hook, then returns the answer taken before it. A
  // download started by the hook is therefore missing from the list the caller gets, which
  // reproduces a start between the loop's last look and its end.
  std::vector<DownloadTaskRef> getActiveDownloads() override {
    auto active = DownloadManager::getActiveDownloads();
    // The exchange empties onEmpty before the hook runs, so a nested call to getActiveDownloads
    // from inside the hook cannot run it again.
    if (active.empty() && onEmpty) std::exchange(onEmpty, nullptr)();
    return active;
  }
  std::function<void()> onEmpty;
};

class HookedNuvrel : public Nuvrel {
 public:
  using Nuvrel::Nuvrel;
  // Replaces the manager the plugin works with by the hooked one, which the test can also reach as
  // a member.
  DownloadManagerRef downloadManager() override { return manager; }
  std::shared_ptr<HookedManager> manager = std::make_shared<HookedManager>();
};

using ProgressReporterWindowTest = BasicPluginTest<HookedNuvrel>;

TEST_F(ProgressReporterWindowTest, ADownloadStartedAsTheLoopEndsIsReported) {
  auto first = startDownload("a.mp4");
  drain();
  ASSERT_EQ(bridge->count("downloadProgress"), 1u);
  plugin->manager->getDownloads().front()->update([&](DownloadTask::Fields& fields) { fields.status = DownloadStatus::completed; });

  // The loop's last look finds nothing; right then another download starts.
  std::shared_ptr<RecordedCall> second;
  // Set only after the first download is completed, so the next empty answer is the one that fires
  // it. It captures second by reference, which is why second is declared before it.
  plugin->manager->onEmpty = [&] { second = startDownload("b.mp4"); };
  after(milliseconds(1000));

  // A null second would mean that the hook never ran and the window was not tested.
  ASSERT_TRUE(second && second->resolved());
  EXPECT_TRUE(plugin->isProgressCheckerRunning());
  // The second event has to come from the new download, as the pass that ran the hook was given an
  // empty list.
  ASSERT_EQ(bridge->count("downloadProgress"), 2u);
  EXPECT_TRUE(bridge->events("downloadProgress").back().data.contains(
      std::to_string(second->data()["id"].get<int64_t>())));
  after(milliseconds(1000));
  // One more event for one more second: the late start left a single loop, not two.
  EXPECT_EQ(bridge->count("downloadProgress"), 3u);
}

// The same reporter on real threads, for the thread sanitizer's sake: starts, stops and the
// loop's end race for real here.
TEST(ProgressReporterThreadsTest, StartsAndStopsFromManyThreadsLeaveOneConsistentState) {
  auto main = std::make_shared<MainLoopQueue>();
  FakePlatform fake(std::make_shared<ThreadDispatch>(main));
  auto library = std::make_shared<FakePhotoLibrary>();
  fake.photos = library;
  fake.install();
  auto bridge = std::make_shared<RecordingBridge>(fake.log);
  auto plugin = std::make_shared<Nuvrel>(bridge, "Nuvrel", "Nuvrel");

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Copies i, because the loop variable changes while the threads run; the rest is shared by
    // reference and outlives the joins.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 25; ++round) {
        // The outcome of the saves is not checked here. These call objects may go out of scope
        // before they settle, since the settlement callback shares ownership of the recorded
        // state.
        RecordedCall call("saveVideo", {{"url", "http://127.0.0.1:9/" + std::to_string(i)},
                                        {"album", "Trips"},
                                        {"filename", std::to_string(i) + "-" + std::to_string(round)}});
        plugin->saveVideo(call.call);
        RecordedCall list("getActiveDownloads", JSON::object());
        plugin->getActiveDownloads(list.call);
        // Rounds 0, 5, 10, 15 and 20 cancel, so 20 cancels in all run against the saves of the
        // other threads.
        if (round % 5 == 0) {
          RecordedCall all("cancelAllDownloads", JSON::object());
          plugin->cancelAllDownloads(all.call);
        }
      }
    });
  }
  // The final cancel must come after the joins; a save still running could otherwise register a
  // download behind it.
  for (auto& thread : threads) thread.join();

  RecordedCall all("cancelAllDownloads", JSON::object());
  plugin->cancelAllDownloads(all.call);
  EXPECT_TRUE(all.resolved());
  EXPECT_FALSE(plugin->isProgressCheckerRunning());
  EXPECT_TRUE(plugin->downloadManager()->getDownloads().empty());

  // A loop may still wait for its next pass, which finds nothing and lets go of the plugin; the
  // platform must stay until then.
  std::weak_ptr<Nuvrel> released = plugin;
  // Drops the test's own reference; the weak pointer then expires once the last other holder lets
  // go. The wait has no time limit, so a reference that is never released hangs the test.
  plugin.reset();
  while (!released.expired()) std::this_thread::sleep_for(milliseconds(10));
}

}  // namespace
}  // namespace nuvrel
