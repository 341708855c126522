// SPDX-License-Identifier: MIT
// The engine on real dispatch queues, driven from several threads at once (for ThreadSanitizer
// as much as for the outcomes checked here).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <thread>

#include "RecordingManagerDelegate.h"
#include "engine/DownloadManager.h"
#include "fakes/FakePlatform.h"
#include "platform/threads/MainLoopQueue.h"
#include "platform/threads/ThreadDispatch.h"

namespace nuvrel {
namespace {

// Runs one download manager on real queues while several threads start, end, cancel and remove
// downloads, then checks what is left. The main loop belongs to the test: nothing posted to it
// runs until the test calls run or runUntilIdle. Work that goes on after a call returns is awaited
// through the log or through the session's delegate queue, and the final checks come after that.
// Which thread wins a race is left open, so the checks cover counts and end states, not an order.
size_t countStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class EngineThreadsTest : public ::testing::Test {
 protected:
  // Waits until every transfer event posted so far has been handled.
  void settleSession() {
    auto session = std::dynamic_pointer_cast<ScriptedURLSession>(manager_->session());
    // The empty block returns once the blocks queued ahead of it have run, which relies on the
    // delegate queue running its work in order.
    session->delegateQueue().sync([] {});
  }

  std::shared_ptr<MainLoopQueue> main_ = std::make_shared<MainLoopQueue>();
  // The dispatcher is built on main_, which therefore has to be declared first. The test keeps its
  // own pointer so that it can run and stop that loop.
  FakePlatform platform_{std::make_shared<ThreadDispatch>(main_, 3)};
  std::shared_ptr<RecordingManagerDelegate> delegate_ = std::make_shared<RecordingManagerDelegate>();
  DownloadManagerRef manager_ = std::make_shared<DownloadManager>();
};

TEST_F(EngineThreadsTest, ManyDownloadsFromManyThreadsEachEndOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 6;
  constexpr size_t kTotal = kThreads * kPerThread;
  // The loop is stopped by the 24th notification (4 threads with 6 downloads each). Were one lost,
  // the run below would not be stopped from here.
  delegate_->afterCall = [&](size_t count) {
    if (count == kTotal) main_->stop();
  };

  std::atomic<bool> polling{true};
  // The values read are thrown away. The reads matter because they overlap the changes made by the
  // starting threads.
  std::thread poller([&] {
    while (polling.load()) {
      for (const auto& task : manager_->getActiveDownloads()) (void)task->snapshot().progress;
      (void)manager_->getDownloads().size();
    }
  });
  std::latch go(kThreads);
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes t while the threads run.
    starters.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i) + ".mp4";
        auto task = manager_->startDownloadFileBy("http://127.0.0.1:8/video.mp4", "Album", name, delegate_);
        // The transfer comes from this task's own snapshot. The newest transfer in the session
        // service could belong to another thread.
        auto transfer = std::dynamic_pointer_cast<ScriptedDownloadTask>(task->snapshot().downloadTask);
        platform_.sessions->writeData(transfer, 1, 4, 0.25);
        // With six downloads per thread, 0 and 3 fail and the other four succeed.
        if (i % 3 == 0) {
          platform_.sessions->complete(transfer, makeError(kURLErrorDomain, kURLErrorTimedOut, "timed out"));
        } else {
          platform_.sessions->succeed(transfer, "bytes of " + name);
        }
      }
    });
  }
  main_->run();  // until the last notification
  for (auto& thread : starters) thread.join();
  // The flag is cleared before the join, or the poller would loop for ever.
  polling = false;
  poller.join();

  auto calls = delegate_->calls();
  ASSERT_EQ(calls.size(), kTotal);
  std::set<int64_t> ids;
  for (const auto& call : calls) {
    // The set drops repeated ids, so 24 calls together with 24 ids mean that each download was
    // told of exactly once.
    ids.insert(call.task->id());
    EXPECT_TRUE(call.onMainQueue);
    if (call.finished) {
      EXPECT_EQ(contents(call.location->path()), "bytes of " + *call.task->snapshot().filename);
    } else {
      EXPECT_EQ(call.task->snapshot().reason.description(), "ERROR: timed out");
    }
  }
  EXPECT_EQ(ids.size(), kTotal);
  // 4 * (6 - 6 / 3) = 16 successes. The formula matches the i % 3 rule only while kPerThread is a
  // multiple of three: with 7, three downloads would fail but 7 / 3 gives 2.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.finished; }),
            kThreads * (kPerThread - kPerThread / 3));

  // Removals from several threads at once.
  std::vector<std::thread> removers;
  std::vector<int64_t> all(ids.begin(), ids.end());
  for (int t = 0; t < kThreads; ++t) {
    removers.emplace_back([&, t] {
      // Thread t takes every fourth id beginning at t, so the removers share out the 24 ids
      // without overlap, six each.
      for (size_t i = static_cast<size_t>(t); i < all.size(); i += kThreads) manager_->removeDownload(all[i]);
    });
  }
  for (auto& thread : removers) thread.join();
  // Joining the removers is not enough, as the clean-up is known to be done only when its log line
  // appears.
  platform_.log->waitUntil([&](const std::vector<std::string>& lines) {
    return countStartingWith(lines, "Removed and cleaned up download with key ") == kTotal;
  });
  EXPECT_THAT(manager_->getDownloads(), ::testing::IsEmpty());
  EXPECT_THAT(platform_.log->lines(), ::testing::Contains(::testing::EndsWith(". Downloads left: 0")));
}

TEST_F(EngineThreadsTest, CancelsRacingTransferEventsLeaveACleanRegistry) {
  std::vector<DownloadTaskRef> tasks;
  for (int i = 0; i < 10; ++i) {
    tasks.push_back(manager_->startDownloadFileBy("http://127.0.0.1:8/v", "Album", "v" + std::to_string(i), delegate_));
  }
  std::latch go(2);
  std::thread events([&] {
    go.arrive_and_wait();
    // For each download either the success or the cancel may come first, so the checks below hold
    // for both outcomes.
    for (const auto& transfer : platform_.sessions->tasks()) platform_.sessions->succeed(transfer, "v");
  });
  std::thread cancels([&] {
    go.arrive_and_wait();
    for (const auto& task : tasks) manager_->cancelDownloadFileBy(task->id());
  });
  events.join();
  cancels.join();
  platform_.log->waitUntil([](const std::vector<std::string>& lines) {
    return countStartingWith(lines, "Removed and cleaned up download with key ") == 10;
  });
  // The delegate queue is emptied before the main loop, so that whatever the events post to the
  // main queue is run as well.
  settleSession();
  main_->runUntilIdle();

  EXPECT_THAT(manager_->getDownloads(), ::testing::IsEmpty());
  for (const auto& task : tasks) {
    EXPECT_NE(task->snapshot().status, DownloadStatus::downloading);
    EXPECT_EQ(task->snapshot().downloadTask, nullptr);
  }
}

TEST_F(EngineThreadsTest, TheSessionIsMadeOnceWhenThreadsMeet) {
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed.
  std::vector<URLSessionRef> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      seen[static_cast<size_t>(t)] = manager_->session();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(platform_.sessions->sessionRequests().size(), 1u);
  for (const auto& session : seen) EXPECT_EQ(session, seen[0]);
}

}  // namespace
}  // namespace nuvrel
