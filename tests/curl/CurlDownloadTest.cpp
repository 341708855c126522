// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "curl/TransferTest.h"
#include "platform/curl/CurlURLSessionService.h"

namespace nuvrel {
namespace {

using Kind = RecordingSessionDelegate::Event::Kind;

class CurlDownloadTest : public TransferTest {};

TEST_F(CurlDownloadTest, ReportsProgressThenTheFileThenTheEndOnTheSessionQueue) {
  const uint64_t size = 1024 * 1024 + 7;
  server_.serveSlow("/video.mp4", size, 64 * 1024, std::chrono::milliseconds(20));
  auto task = makeTask(server_.url("/video.mp4"));
  EXPECT_EQ(task->state(), URLSessionTaskState::suspended);

  auto events = finish(task);

  expectSuccess(events, LoopbackHttpServer::patternBytes(size), static_cast<int64_t>(size));
  EXPECT_EQ(std::filesystem::path(events[events.size() - 2].location).parent_path(), transfersDirectory());
  EXPECT_TRUE(leftoverFiles().empty()) << "the body file outlived the finished-file callback";
  EXPECT_EQ(task->state(), URLSessionTaskState::completed);
  EXPECT_EQ(task->fractionCompleted(), 1.0);
  EXPECT_EQ(server_.requestCount("/video.mp4"), 1);
}

TEST_F(CurlDownloadTest, DeliversLargeBodiesAndEmptyOnesWhole) {
  const std::string large = LoopbackHttpServer::patternBytes(48 * 1024 * 1024 + 3);
  server_.serveBytes("/large", large);
  server_.serveBytes("/empty", "");

  expectSuccess(download(server_.url("/large")), large, static_cast<int64_t>(large.size()));
  auto empty = download(server_.url("/empty"));
  ASSERT_EQ(empty.size(), 2u) << "an empty body has nothing to report as progress";
  EXPECT_EQ(empty[0].kind, Kind::finished);
  EXPECT_EQ(empty[0].body, std::string());
  EXPECT_EQ(empty[1].kind, Kind::completed);
  EXPECT_EQ(empty[1].error, nullptr);
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(CurlDownloadTest, ReportsAnUnknownSizeAsMinusOne) {
  const std::string body = LoopbackHttpServer::patternBytes(300 * 1024);
  server_.serveChunked("/chunked", body, 16 * 1024);

  auto events = download(server_.url("/chunked"));

  expectSuccess(events, body, kTransferSizeUnknown);
}

TEST_F(CurlDownloadTest, FetchesNothingBeforeResume) {
  server_.serveBytes("/first", "first");
  server_.serveBytes("/second", "second");
  auto first = makeTask(server_.url("/first"));
  auto second = makeTask(server_.url("/second"));
  EXPECT_NE(first->taskIdentifier(), second->taskIdentifier());
  ASSERT_TRUE(first->originalRequest() && first->originalRequest()->url);
  EXPECT_EQ(first->originalRequest()->url->absoluteString(), server_.url("/first"));

  expectSuccess(finish(second), "second", 6);

  EXPECT_EQ(server_.requestCount("/first"), 0);
  EXPECT_EQ(first->state(), URLSessionTaskState::suspended);
  EXPECT_TRUE(delegate_->events(first->taskIdentifier()).empty());
  expectSuccess(finish(first), "first", 5);
}

TEST_F(CurlDownloadTest, CancelInMidTransferEndsCancelledAndLeavesNoFile) {
  server_.serveSlow("/slow", 64 * 1024 * 1024, 16 * 1024, std::chrono::milliseconds(20));
  auto task = makeTask(server_.url("/slow"));
  task->resume();
  ASSERT_TRUE(delegate_->waitFor(task->taskIdentifier(), [](const auto& e) { return e.kind == Kind::wroteData; }));

  task->cancel();
  EXPECT_EQ(task->state(), URLSessionTaskState::canceling);
  task->cancel();  // a second cancel changes nothing
  ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));

  auto events = delegate_->events(task->taskIdentifier());
  expectFailure(events, kURLErrorCancelled, "cancelled");
  EXPECT_EQ(task->state(), URLSessionTaskState::completed);
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(CurlDownloadTest, CancelBeforeResumeEndsCancelledWithoutARequest) {
  server_.serveBytes("/never", "never");
  auto task = makeTask(server_.url("/never"));

  task->cancel();
  ASSERT_TRUE(delegate_->waitForCompletion(task->taskIdentifier()));
  task->resume();  // too late: nothing starts
  // A later transfer on the same queue shows that nothing else was reported meanwhile.
  server_.serveBytes("/after", "after");
  expectSuccess(download(server_.url("/after")), "after", 5);

  expectFailure(delegate_->events(task->taskIdentifier()), kURLErrorCancelled, "cancelled");
  EXPECT_EQ(delegate_->events(task->taskIdentifier()).size(), 1u);
  EXPECT_EQ(server_.requestCount("/never"), 0);
}

TEST_F(CurlDownloadTest, CancelAfterTheEndChangesNothing) {
  server_.serveBytes("/done", "done");
  auto task = makeTask(server_.url("/done"));
  expectSuccess(finish(task), "done", 4);

  task->cancel();
  server_.serveBytes("/after", "after");
  expectSuccess(download(server_.url("/after")), "after", 5);

  EXPECT_EQ(delegate_->events(task->taskIdentifier()).size(), 3u);
  EXPECT_EQ(task->state(), URLSessionTaskState::completed);
}

TEST_F(CurlDownloadTest, CancelFromTheDelegateQueueStopsTheTransfer) {
  server_.serveSlow("/slow", 64 * 1024 * 1024, 16 * 1024, std::chrono::milliseconds(20));
  delegate_->setHook([](URLSessionDownloadTask& task, const RecordingSessionDelegate::Event& event) {
    if (event.kind == Kind::wroteData) task.cancel();
  });

  auto events = download(server_.url("/slow"));

  expectFailure(events, kURLErrorCancelled, "cancelled");
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(CurlDownloadTest, MakesTheTemporaryDirectoryWhenMissing) {
  auto settings = this->settings();
  settings.temporaryDirectory = directory_.path() / "not" / "there" / "yet";
  useService(settings);
  server_.serveBytes("/file", "content");

  expectSuccess(download(server_.url("/file")), "content", 7);
  EXPECT_TRUE(std::filesystem::is_directory(settings.temporaryDirectory));
}

// Sessions: one per identifier while it lives.

TEST_F(CurlDownloadTest, AskingAgainForALiveSessionYieldsItReportingToTheNewDelegate) {
  server_.serveBytes("/file", "content");
  auto newDelegate = std::make_shared<RecordingSessionDelegate>(
      dispatch_->queue(std::string(kSessionIdentifier) + ".delegateQueue"));

  auto again = service_->backgroundSession(kSessionIdentifier, newDelegate);
  EXPECT_EQ(again.get(), session_.get());
  EXPECT_EQ(again->identifier(), kSessionIdentifier);

  auto task = makeTask(server_.url("/file"));
  task->resume();
  ASSERT_TRUE(newDelegate->waitForCompletion(task->taskIdentifier()));
  expectSuccess(newDelegate->events(task->taskIdentifier()), "content", 7);
  EXPECT_TRUE(delegate_->events(task->taskIdentifier()).empty());
}

TEST_F(CurlDownloadTest, EachIdentifierHasASessionAndASerialQueueOfItsOwn) {
  auto otherDelegate = std::make_shared<RecordingSessionDelegate>();
  auto other = service_->backgroundSession("org.nuvrel.tests.other", otherDelegate);
  EXPECT_NE(other.get(), session_.get());
  EXPECT_NE(dispatch_->queue("org.nuvrel.tests.other.delegateQueue"), nullptr);

  std::weak_ptr<URLSession> released = other;
  other.reset();
  EXPECT_TRUE(released.expired()) << "the service keeps a session alive by itself";
  auto fresh = service_->backgroundSession("org.nuvrel.tests.other", otherDelegate);
  EXPECT_NE(fresh, nullptr);
}

TEST_F(CurlDownloadTest, DropsTheEventsOfADelegateThatIsGoneAndStillRemovesTheFile) {
  server_.serveBytes("/file", LoopbackHttpServer::patternBytes(100000));
  std::weak_ptr<RecordingSessionDelegate> gone = delegate_;
  delegate_.reset();
  ASSERT_TRUE(gone.expired());
  auto task = makeTask(server_.url("/file"));
  task->resume();

  // Nobody hears of the end: wait for the task to reach it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (task->state() != URLSessionTaskState::completed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(task->state(), URLSessionTaskState::completed);
  EXPECT_TRUE(leftoverFiles().empty());
  EXPECT_EQ(task->fractionCompleted(), 1.0);
}

TEST_F(CurlDownloadTest, SessionsOutliveTheirHoldersWhileTransfersRun) {
  server_.serveStall("/stall", "some", 100);
  std::weak_ptr<URLSession> weakSession = session_;
  makeTask(server_.url("/stall"))->resume();
  session_.reset();
  EXPECT_FALSE(weakSession.expired()) << "a session with a running transfer must stay";
  auto again = service_->backgroundSession(kSessionIdentifier, delegate_);
  EXPECT_EQ(again.get(), weakSession.lock().get());
}

}  // namespace
}  // namespace nuvrel
