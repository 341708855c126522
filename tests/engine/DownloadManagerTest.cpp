// SPDX-License-Identifier: MIT
#include "engine/DownloadManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "EngineTest.h"
#include "platform/FileName.h"

namespace nuvrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DownloadManagerTest : public EngineTest {};

TEST(DownloadManagerVariantNameTest, NumbersTheStemAndShortensItToFitWithoutSplittingACharacter) {
  auto repeat = [](const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  const std::string euro = "\xE2\x82\xAC";         // three bytes
  const std::string face = "\xF0\x9F\x98\x80";     // four bytes
  struct Case {
    std::string filename;
    int number;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"clip.mp4", 1, "clip (1).mp4"},
      {"a.b.mp4", 3, "a.b (3).mp4"},
      {"notes", 2, "notes (2)"},
      {".hidden", 1, ".hidden (1)"},
      {repeat("a", 251) + ".mp4", 1, repeat("a", 247) + " (1).mp4"},
      {repeat("a", 251) + ".mp4", 10, repeat("a", 246) + " (10).mp4"},
      {repeat(euro, 83) + "xx.mp4", 1, repeat(euro, 82) + " (1).mp4"},  // 247 bytes would split a euro
      {repeat(face, 62) + "abc.mp4", 1, repeat(face, 61) + " (1).mp4"},
      {"a." + repeat("b", 253), 1, "a." + repeat("b", 249) + " (1)"},  // no room for the extension
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    const std::string variant = variantName(c.filename, c.number);
    EXPECT_EQ(variant, c.expected);
    EXPECT_LE(variant.size(), kMaxFileNameBytes);
  }
}

TEST_F(DownloadManagerTest, StartRegistersTheTaskBeforeTheTransferIsResumed) {
  std::vector<DownloadTaskRef> registeredAtResume;
  sessions().setOnResume([&](ScriptedDownloadTask&) { registeredAtResume = manager_->getDownloads(); });

  auto [task, transfer] = start("clip.mp4", "http://127.0.0.1:8/video.mp4?x=1");

  ASSERT_NE(task, nullptr);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"starting download http://127.0.0.1:8/video.mp4?x=1",
                                                  "task id " + std::to_string(task->id())}));
  EXPECT_EQ(registeredAtResume, std::vector<DownloadTaskRef>{task});
  EXPECT_EQ(manager_->getDownloads(), std::vector<DownloadTaskRef>{task});
  EXPECT_EQ(task->snapshot().status, DownloadStatus::downloading);
  EXPECT_EQ(task->snapshot().downloadTask, transfer);
  EXPECT_EQ(transfer->resumeCount(), 1);
  EXPECT_EQ(transfer->state(), URLSessionTaskState::running);
  EXPECT_EQ(transfer->originalRequest()->url->absoluteString(), "http://127.0.0.1:8/video.mp4?x=1");
  EXPECT_EQ(task->snapshot().album, "Holidays");
  EXPECT_EQ(task->snapshot().filename, "clip.mp4");
  EXPECT_EQ(sessions().sessionRequests(), std::vector<std::string>{"org.nuvrel.tests.downloads"});
  EXPECT_EQ(dispatcher().pendingCount(), 0u);  // nothing queued by a start
}

TEST_F(DownloadManagerTest, OnlyHttpAndHttpsFormADownloadURL) {
  for (const char* text : {"", "not a url", "127.0.0.1/video.mp4", "ftp://127.0.0.1/video.mp4",
                           "file:///etc/passwd", "javascript:alert(1)", "data:text/plain,hi",
                           "http://127.0.0.1/a b"}) {
    EXPECT_EQ(manager_->startDownloadFileBy(text, "Album", "a.mp4", delegate_), nullptr) << text;
  }
  EXPECT_THAT(logLines(), IsEmpty());
  EXPECT_THAT(sessions().sessionRequests(), IsEmpty());
  EXPECT_THAT(manager_->getDownloads(), IsEmpty());

  for (const char* text : {"HTTP://127.0.0.1:8/a", "Https://127.0.0.1/b"}) {
    auto task = manager_->startDownloadFileBy(text, "Album", "a.mp4", delegate_);
    ASSERT_NE(task, nullptr) << text;
    EXPECT_EQ(task->url(), text);  // kept as given
  }
  EXPECT_EQ(logLines()[0], "starting download http://127.0.0.1:8/a");
}

TEST_F(DownloadManagerTest, TheStartLineNeverShowsAPassword) {
  auto [task, transfer] = start("a.mp4", "http://user:secret@127.0.0.1:8/a.mp4");
  EXPECT_EQ(logLines()[0], "starting download http://user@127.0.0.1:8/a.mp4");
  EXPECT_EQ(task->url(), "http://user:secret@127.0.0.1:8/a.mp4");
  EXPECT_EQ(transfer->originalRequest()->url->absoluteString(), "http://user:secret@127.0.0.1:8/a.mp4");
}

TEST_F(DownloadManagerTest, MakesOneSessionNamedAfterTheBundle) {
  start("a.mp4");
  start("b.mp4");
  EXPECT_EQ(sessions().sessionRequests(), std::vector<std::string>{"org.nuvrel.tests.downloads"});
  EXPECT_EQ(manager_->session(), manager_->session());
  EXPECT_EQ(sessions().sessionsMade(), 1u);
}

TEST_F(DownloadManagerTest, WithoutABundleIdentifierTheSessionHasAFixedOne) {
  platform_.bundle = std::make_shared<FixedBundle>(std::nullopt);
  platform_.install();
  EXPECT_EQ(manager_->session()->identifier(), "org.nuvrel.app.downloads");
}

TEST_F(DownloadManagerTest, StartsInOneSecondGetDistinctIdsAndAllFinish) {
  auto a = start("a.mp4");
  auto b = start("b.mp4");
  auto c = start("c.mp4");
  const int64_t now = platform_.clock->unixSeconds();
  EXPECT_EQ(a.task->id(), now);
  EXPECT_EQ(b.task->id(), now + 1);
  EXPECT_EQ(c.task->id(), now + 2);
  EXPECT_EQ(manager_->getDownloads().size(), 3u);

  for (auto* started : {&a, &b, &c}) sessions().succeed(started->transfer, "bytes of " + *started->task->snapshot().filename);
  dispatcher().drainAll();
  auto calls = delegate_->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) EXPECT_TRUE(call.finished);
  EXPECT_EQ(contents(documentsFile("a.mp4")), "bytes of a.mp4");
  EXPECT_EQ(contents(documentsFile("c.mp4")), "bytes of c.mp4");

  // Later seconds are used as they come; a clock set back still gives fresh ids.
  platform_.clock->advance(std::chrono::seconds(10));
  EXPECT_EQ(start("d.mp4").task->id(), now + 10);
  platform_.clock->advance(std::chrono::seconds(-60));
  EXPECT_EQ(start("e.mp4").task->id(), now + 11);
}

TEST_F(DownloadManagerTest, ListsAllTasksOrOnlyTheDownloadingOnes) {
  EXPECT_THAT(manager_->getDownloads(), IsEmpty());
  EXPECT_THAT(manager_->getActiveDownloads(), IsEmpty());

  auto running = start("a.mp4");
  auto completed = start("b.mp4");
  auto failed = start("c.mp4");
  sessions().finishDownloading(completed.transfer, "b");
  sessions().complete(failed.transfer, makeError(kURLErrorDomain, kURLErrorTimedOut, "timed out"));
  dispatcher().drainAll();
  ASSERT_EQ(completed.task->snapshot().status, DownloadStatus::completed);
  ASSERT_EQ(failed.task->snapshot().status, DownloadStatus::failed);

  EXPECT_EQ(manager_->getActiveDownloads(), std::vector<DownloadTaskRef>{running.task});
  auto all = manager_->getDownloads();
  EXPECT_EQ(std::set<DownloadTaskRef>(all.begin(), all.end()),
            (std::set<DownloadTaskRef>{running.task, completed.task, failed.task}));
}

TEST_F(DownloadManagerTest, RemoveDownloadRunsLaterAndCancelsARunningTransfer) {
  auto first = start("a.mp4");
  auto second = start("b.mp4");
  platform_.log->clear();

  manager_->removeDownload(first.task->id());
  // Returns at once: the removal waits on the user-initiated global queue.
  EXPECT_EQ(dispatcher().readyCount(dispatcher().globalQueue(QualityOfService::userInitiated)), 1u);
  EXPECT_EQ(manager_->getDownloads().size(), 2u);

  dispatcher().drainAll();
  EXPECT_EQ(manager_->getDownloads(), std::vector<DownloadTaskRef>{second.task});
  EXPECT_EQ(first.transfer->cancelCount(), 1);
  EXPECT_EQ(first.task->snapshot().downloadTask, nullptr);
  EXPECT_EQ(first.task->snapshot().status, DownloadStatus::downloading);  // left as it was
  EXPECT_EQ(logLines(), std::vector<std::string>{"Removed and cleaned up download with key " +
                                                 std::to_string(first.task->id()) + ". Downloads left: 1"});

  // A transfer that is not running is not told to cancel.
  second.transfer->setState(URLSessionTaskState::completed);
  manager_->removeDownload(second.task->id());
  dispatcher().drainAll();
  EXPECT_EQ(second.transfer->cancelCount(), 0);
  EXPECT_EQ(second.task->snapshot().downloadTask, nullptr);
  EXPECT_EQ(logLines().back(),
            "Removed and cleaned up download with key " + std::to_string(second.task->id()) + ". Downloads left: 0");

  // Events of a removed task find nothing.
  sessions().writeData(first.transfer, 1, 2, 0.5);
  dispatcher().drainAll();
  EXPECT_EQ(logLines().back(), "Download nnot found for progress update");
}

TEST_F(DownloadManagerTest, RemovingAnUnknownKeyLogsOnceFromTheRemoval) {
  manager_->removeDownload(5);
  EXPECT_THAT(logLines(), IsEmpty());
  dispatcher().drainAll();
  EXPECT_THAT(logLines(), ElementsAre("Attempted to remove non-existent download with key 5."));
}

TEST_F(DownloadManagerTest, RemoveDelegateLeavesTheRegistryAlone) {
  auto started = start();
  manager_->removeDelegate(started.task->id());
  manager_->removeDelegate(12345);  // no entry: nothing
  EXPECT_EQ(manager_->getDownloads(), std::vector<DownloadTaskRef>{started.task});

  // ...and its end then notifies nobody.
  sessions().succeed(started.transfer, "x");
  dispatcher().drainAll();
  EXPECT_THAT(delegate_->calls(), IsEmpty());
  EXPECT_EQ(started.task->snapshot().status, DownloadStatus::completed);
}

TEST_F(DownloadManagerTest, CancelOfAnUnknownIdDoesNothing) {
  auto started = start();
  platform_.log->clear();
  manager_->cancelDownloadFileBy(started.task->id() + 100);
  EXPECT_EQ(dispatcher().pendingCount(), 0u);
  dispatcher().drainAll();
  EXPECT_THAT(logLines(), IsEmpty());
  EXPECT_EQ(started.task->snapshot().status, DownloadStatus::downloading);
  EXPECT_EQ(started.transfer->cancelCount(), 0);
}

TEST_F(DownloadManagerTest, AFileThatArrivesAfterTheCancelIsNotKept) {
  auto started = start("clip.mp4");
  manager_->cancelDownloadFileBy(started.task->id());
  // The body was complete just before the cancel reached the transfer.
  sessions().finishDownloading(started.transfer, "video bytes");
  sessions().complete(started.transfer, nullptr);
  drainSession();  // the events come while the task is still registered
  EXPECT_THAT(manager_->getDownloads(), ElementsAre(started.task));
  dispatcher().drainAll();
  EXPECT_FALSE(std::filesystem::exists(documentsFile("clip.mp4")));
  EXPECT_FALSE(started.task->snapshot().location.has_value());
  EXPECT_THAT(delegate_->calls(), IsEmpty());
  EXPECT_THAT(manager_->getDownloads(), IsEmpty());
}

TEST_F(DownloadManagerTest, ACancelledTasksCancellationErrorBeforeItsRemovalNotifiesNobody) {
  auto started = start();
  const auto id = std::to_string(started.task->id());
  platform_.log->clear();

  manager_->cancelDownloadFileBy(started.task->id());
  EXPECT_EQ(started.task->snapshot().status, DownloadStatus::failed);
  EXPECT_EQ(started.task->snapshot().reason.description(), "CANCELLED");
  EXPECT_EQ(started.transfer->state(), URLSessionTaskState::canceling);
  EXPECT_EQ(started.task->snapshot().downloadTask, nullptr);

  // The session reports the end while the task is still registered.
  sessions().finishCancelled(started.transfer);
  drainSession();
  EXPECT_EQ(manager_->getDownloads(), std::vector<DownloadTaskRef>{started.task});
  EXPECT_EQ(started.task->snapshot().reason.description(), "ERROR: cancelled");
  EXPECT_EQ(started.task->snapshot().status, DownloadStatus::failed);

  dispatcher().drainAll();
  EXPECT_THAT(delegate_->calls(), IsEmpty());
  EXPECT_THAT(manager_->getDownloads(), IsEmpty());
  EXPECT_THAT(logLines(), ElementsAre("Download completed with error " + id + " cancelled",
                                      "Removed and cleaned up download with key " + id + ". Downloads left: 0"));
}

TEST_F(DownloadManagerTest, CancelAllCancelsEveryTransferAndEmptiesTheRegistry) {
  std::vector<Started> started{start("a.mp4"), start("b.mp4"), start("c.mp4")};
  platform_.log->clear();

  manager_->cancelAll();
  EXPECT_THAT(manager_->getDownloads(), IsEmpty());
  for (const auto& s : started) {
    EXPECT_EQ(s.task->snapshot().status, DownloadStatus::failed);
    EXPECT_EQ(s.task->snapshot().reason.description(), "CANCELLED");
    EXPECT_EQ(s.task->snapshot().downloadTask, nullptr);
    EXPECT_EQ(s.transfer->cancelCount(), 1);
    sessions().finishCancelled(s.transfer);
  }
  dispatcher().drainAll();
  EXPECT_THAT(logLines(), IsEmpty());  // the cancellation ends find no task
  EXPECT_THAT(delegate_->calls(), IsEmpty());
  EXPECT_EQ(started[0].task->snapshot().reason.description(), "CANCELLED");
}

}  // namespace
}  // namespace nuvrel
