// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "curl/TransferTest.h"
#include "support/ThreadCount.h"

namespace nuvrel {
namespace {

using Kind = RecordingSessionDelegate::Event::Kind;

class CurlConcurrencyTest : public TransferTest {};

TEST_F(CurlConcurrencyTest, TwoHundredTransfersAtOnceNeedNoMoreThreads) {
  const int kTransfers = 200;
  for (int i = 0; i < kTransfers; ++i) {
    server_.serveBytes("/file" + std::to_string(i), LoopbackHttpServer::patternBytes(20000 + i, i));
  }
  // Every thread the test needs exists once one transfer has run.
  server_.serveBytes("/warm-up", "warm");
  expectSuccess(download(server_.url("/warm-up")), "warm", 4);
  const int baseline = threadCount();
  std::atomic<int> highest{0};
  delegate_->setHook([&](URLSessionDownloadTask&, const RecordingSessionDelegate::Event&) {
    int now = threadCount();
    int seen = highest.load();
    while (now > seen && !highest.compare_exchange_weak(seen, now)) {
    }
  });

  std::vector<URLSessionDownloadTaskRef> tasks;
  for (int i = 0; i < kTransfers; ++i) tasks.push_back(makeTask(server_.url("/file" + std::to_string(i))));
  for (auto& task : tasks) task->resume();
  for (int i = 0; i < kTransfers; ++i) {
    ASSERT_TRUE(delegate_->waitForCompletion(tasks[i]->taskIdentifier()));
    SCOPED_TRACE("transfer " + std::to_string(i));
    expectSuccess(delegate_->events(tasks[i]->taskIdentifier()), LoopbackHttpServer::patternBytes(20000 + i, i),
                  20000 + i);
  }

  EXPECT_LE(highest.load(), baseline) << "threads were added for the transfers";
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(CurlConcurrencyTest, StoppingTheServiceEndsTheTransfersStillRunning) {
  server_.serveStall("/stall", "some bytes", 1000);
  auto running = makeTask(server_.url("/stall"));
  running->resume();
  ASSERT_TRUE(delegate_->waitFor(running->taskIdentifier(), [](const auto& e) { return e.kind == Kind::wroteData; }));

  service_.reset();

  ASSERT_TRUE(delegate_->waitForCompletion(running->taskIdentifier()));
  expectFailure(delegate_->events(running->taskIdentifier()), kURLErrorCancelled,
                "The transfer service stopped before the transfer ended");
  EXPECT_TRUE(leftoverFiles().empty());

  // A task resumed afterwards ends at once, the same way.
  auto late = makeTask(server_.url("/stall"));
  late->resume();
  ASSERT_TRUE(delegate_->waitForCompletion(late->taskIdentifier()));
  expectFailure(delegate_->events(late->taskIdentifier()), kURLErrorCancelled,
                "The transfer service stopped before the transfer ended");
}

TEST_F(CurlConcurrencyTest, TransfersBeyondTheLimitWaitTheirTurn) {
  auto settings = this->settings();
  settings.maxConcurrentTransfers = 2;
  settings.stallTimeout = std::chrono::seconds(60);  // the two stalled transfers keep their places
  useService(settings);
  server_.serveStall("/stall", "x", 10);
  server_.serveBytes("/quick", "quick");
  auto first = makeTask(server_.url("/stall"));
  auto second = makeTask(server_.url("/stall"));
  auto third = makeTask(server_.url("/quick"));
  first->resume();
  second->resume();
  third->resume();
  ASSERT_TRUE(delegate_->waitFor(second->taskIdentifier(), [](const auto& e) { return e.kind == Kind::wroteData; }));
  ASSERT_TRUE(delegate_->waitFor(first->taskIdentifier(), [](const auto& e) { return e.kind == Kind::wroteData; }));
  EXPECT_EQ(server_.requestCount("/quick"), 0) << "a third transfer ran beside two";

  first->cancel();

  ASSERT_TRUE(delegate_->waitForCompletion(third->taskIdentifier()));
  expectSuccess(delegate_->events(third->taskIdentifier()), "quick", 5);
  server_.releaseStalls();
}

}  // namespace
}  // namespace nuvrel
