// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "PluginFixture.h"
#include "plugin/TaskSnapshot.h"

namespace nuvrel {
namespace {

using std::chrono::milliseconds;

// Counts the reads of the manager, to see which paths never reach it.
class CountingNuvrel : public Nuvrel {
 public:
  using Nuvrel::Nuvrel;
  // Counts, then forwards, so the plugin behaves as usual. A test's own call through `plugin`
  // counts too, so `reads` must be checked before the test asks for the manager itself.
  DownloadManagerRef downloadManager() override {
    ++reads;
    return Nuvrel::downloadManager();
  }
  std::atomic<int> reads{0};
};

using CancelTest = BasicPluginTest<CountingNuvrel>;

// Gives 0 when the answer's data has no "id".
int64_t idOf(const std::shared_ptr<RecordedCall>& answer) { return answer->data().value("id", int64_t{0}); }

TEST_F(CancelTest, WithoutAnIntegerIdRejectsAndLeavesTheManagerAlone) {
  // Each option misses in its own way: no key, a string, a fraction, null, a boolean, 2^63 (one
  // more than an `int64_t` can hold) and a key in the wrong case. None may be converted or
  // truncated into a usable id.
  const JSON options[] = {JSON::object(),
                          {{"id", "5"}},
                          {{"id", 5.5}},
                          {{"id", nullptr}},
                          {{"id", true}},
                          {{"id", JSON::parse("9223372036854775808")}},
                          {{"ID", 5}}};
  for (const auto& option : options) {
    EXPECT_EQ(invoke("cancel", option)->rejection(), "INVALID_ARGUMENT: No such download") << option.dump();
  }
  // The count is taken over all seven calls, so the id is checked before the manager is ever asked
  // for.
  EXPECT_EQ(plugin->reads, 0);
}

TEST_F(CancelTest, AnUnknownIdResolvesWithThatIdAndTouchesNothing) {
  auto running = startDownload();
  drain();
  // The start has logged its own lines by now; clearing them means that whatever is logged later
  // comes from the cancels.
  fake.log->clear();
  // The extremes of the range also show that an id passes through the answer unchanged, with no
  // rounding or wrapping.
  for (int64_t id : {int64_t{-3}, int64_t{0}, INT64_MAX, INT64_MIN}) {
    auto answer = invoke("cancel", {{"id", id}});
    ASSERT_TRUE(answer->resolved());
    EXPECT_EQ(answer->data(), (JSON{{"id", id}}));
  }
  drain();
  EXPECT_TRUE(logLines().empty());  // no removal was asked
  EXPECT_EQ(registered(idOf(running))->snapshot().status, DownloadStatus::downloading);
}

TEST_F(CancelTest, CancelsARunningDownloadWhichThenReportsNothing) {
  auto started = startDownload();
  const int64_t id = idOf(started);
  auto task = registered(id);
  auto transfer = fake.sessions->lastTask();
  drain();

  auto answer = invoke("cancel", {{"id", id}});
  ASSERT_TRUE(answer->resolved());
  EXPECT_EQ(answer->data(), (JSON{{"id", id}}));
  // Nothing is drained between the cancel and these checks: the task is marked failed, with the
  // reason "CANCELLED", and its transfer is cancelled before the answer is back.
  EXPECT_EQ(task->snapshot().status, DownloadStatus::failed);
  EXPECT_EQ(task->snapshot().reason.description(), "CANCELLED");
  EXPECT_EQ(transfer->cancelCount(), 1);

  // The reporter goes on until its next pass; the session then reports the cancelled end.
  EXPECT_TRUE(plugin->isProgressCheckerRunning());
  fake.sessions->finishCancelled(transfer);
  // One second is enough for the session's cancelled end to arrive and for the reporter's next
  // pass. The end gives no event, the task leaves the registry and the reporter stops.
  after(milliseconds(1000));
  EXPECT_EQ(bridge->count("downloadComplete"), 0u);
  EXPECT_EQ(registered(id), nullptr);
  EXPECT_FALSE(plugin->isProgressCheckerRunning());
}

TEST_F(CancelTest, CancelAllOnAFreshPluginResolvesWithoutData) {
  auto answer = invoke("cancelAllDownloads");
  ASSERT_TRUE(answer->resolved());
  EXPECT_TRUE(answer->data().is_null());
  EXPECT_FALSE(plugin->isProgressCheckerRunning());
  // Unlike `cancel` without a usable id, this goes to the manager even when there is nothing to
  // cancel.
  EXPECT_GT(plugin->reads, 0);
}

TEST_F(CancelTest, CancelAllStopsTheReporterAndSilencesEveryDownload) {
  auto a = startDownload("a.mp4");
  auto b = startDownload("b.mp4");
  drain();
  ASSERT_TRUE(plugin->isProgressCheckerRunning());
  // The baseline for the check below, which allows at most one more progress event once everything
  // is cancelled.
  size_t progress = bridge->count("downloadProgress");

  auto answer = invoke("cancelAllDownloads");
  ASSERT_TRUE(answer->resolved());
  // Here the reporter is stopped by the time the call returns, whereas after a single `cancel` it
  // runs on until its next pass.
  EXPECT_FALSE(plugin->isProgressCheckerRunning());
  EXPECT_TRUE(plugin->downloadManager()->getDownloads().empty());
  // The late ends of the cancelled transfers are delivered on purpose, to show that they are not
  // turned into completion events.
  for (const auto& transfer : fake.sessions->tasks()) {
    EXPECT_EQ(transfer->cancelCount(), 1);
    fake.sessions->finishCancelled(transfer);
  }
  for (int second = 0; second < 3; ++second) after(milliseconds(1000));
  EXPECT_EQ(bridge->count("downloadComplete"), 0u);
  EXPECT_LE(bridge->count("downloadProgress"), progress + 1);
  // A reporter that kept scheduling itself would leave a pending entry here.
  EXPECT_EQ(fake.dispatcher->pendingCount(), 0u);
}

TEST_F(CancelTest, CancelAllWaitsForAPendingStart) {
  // There must be no `drain()` after this line, or the start step would have run already and the
  // case would not be tested.
  startDownload();
  // The start step is still queued: the cancel must let it run first, then clear the flag.
  auto answer = invoke("cancelAllDownloads");
  ASSERT_TRUE(answer->resolved());
  EXPECT_FALSE(plugin->isProgressCheckerRunning());
}

using GetActiveDownloadsTest = BasicPluginTest<CountingNuvrel>;

TEST_F(GetActiveDownloadsTest, ListsEveryRegisteredTaskWhateverItsStatus) {
  auto empty = invoke("getActiveDownloads");
  EXPECT_EQ(empty->data(), JSON::object());
  EXPECT_GT(plugin->reads, 0);

  auto running = startDownload("a.mp4");
  auto failing = startDownload("b.mp4");
  const int64_t runningId = idOf(running), failingId = idOf(failing);
  // `lastTask()` is the transfer of "b.mp4", the later start, so "a.mp4" goes on running.
  fake.sessions->complete(fake.sessions->lastTask(), makeError(kURLErrorDomain, kURLErrorTimedOut, "timed out"));
  drain();
  ASSERT_EQ(bridge->count("downloadComplete"), 1u);

  auto listed = invoke("getActiveDownloads")->data();
  // The failed download is listed beside the running one, since a failed transfer does not take
  // its task out of the registry.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[std::to_string(runningId)], TaskSnapshot::make(*registered(runningId), TaskSnapshotForm::full));
  EXPECT_EQ(listed[std::to_string(runningId)].size(), 6u);
  EXPECT_EQ(listed[std::to_string(failingId)]["status"], "STATUS_FAILED");
  EXPECT_EQ(listed[std::to_string(failingId)]["reason"], "ERROR: timed out");

  invoke("cancelAllDownloads");
  // Cancelling all clears the failed entry as well as the running one, with no drain needed.
  EXPECT_EQ(invoke("getActiveDownloads")->data(), JSON::object());
}

TEST_F(GetActiveDownloadsTest, ACancelledTaskIsListedUntilItsRemovalRuns) {
  auto started = startDownload();
  const int64_t id = idOf(started);
  // The removal is only queued by this call. As nothing is drained before the list is read, the
  // task still appears there, already failed; the `drain()` further down lets the removal run.
  invoke("cancel", {{"id", id}});
  auto before = invoke("getActiveDownloads")->data();
  ASSERT_TRUE(before.contains(std::to_string(id)));
  EXPECT_EQ(before[std::to_string(id)]["status"], "STATUS_FAILED");
  EXPECT_EQ(before[std::to_string(id)]["reason"], "CANCELLED");
  drain();
  EXPECT_EQ(invoke("getActiveDownloads")->data(), JSON::object());
}

}  // namespace
}  // namespace nuvrel
