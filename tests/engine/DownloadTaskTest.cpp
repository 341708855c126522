// SPDX-License-Identifier: MIT
#include "engine/DownloadTask.h"

#include <gtest/gtest.h>

#include "engine/DownloadReason.h"
#include "engine/DownloadStatus.h"
#include "fakes/FakePlatform.h"

namespace nuvrel {
namespace {

class DownloadTaskTest : public ::testing::Test {
 protected:
  FakePlatform platform_;
};

TEST_F(DownloadTaskTest, StartsWithItsInitialValuesAndTheClocksSecondAsId) {
  platform_.clock->set(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'123'999)));
  DownloadTask task(std::nullopt, "HTTP://127.0.0.1:8/a", "Album", "a.mp4");
  EXPECT_EQ(task.id(), 1'700'000'123);
  EXPECT_EQ(task.url(), "HTTP://127.0.0.1:8/a");
  EXPECT_EQ(task.snapshot().album, "Album");
  EXPECT_EQ(task.snapshot().filename, "a.mp4");
  EXPECT_EQ(rawValue(task.snapshot().status), "unknown");
  EXPECT_EQ(task.snapshot().reason.description(), "NONE");
  EXPECT_EQ(task.snapshot().progress, 0.0);
  EXPECT_EQ(task.snapshot().totalBytes, 0);
  EXPECT_EQ(task.snapshot().bytesDownloaded, 0);
  EXPECT_FALSE(task.snapshot().location.has_value());
  EXPECT_EQ(task.snapshot().downloadTask, nullptr);
  EXPECT_FALSE(task.snapshot().resumeData.has_value());

  EXPECT_EQ(DownloadTask(42, "u", std::nullopt, std::nullopt).id(), 42);
  EXPECT_EQ(DownloadTask(std::nullopt, "u", std::nullopt, std::nullopt).id(), task.id());
}

TEST_F(DownloadTaskTest, CancelStopsOnlyARunningTransferAndAlwaysEndsCancelled) {
  struct Case {
    URLSessionTaskState state;
    int expectedCancels;
  };
  for (const Case& c : {Case{URLSessionTaskState::running, 1}, Case{URLSessionTaskState::suspended, 0},
                        Case{URLSessionTaskState::canceling, 0}, Case{URLSessionTaskState::completed, 0}}) {
    auto transfer = std::make_shared<ScriptedDownloadTask>(7, URLRequest{URL::fromString("http://127.0.0.1/")},
                                                           std::weak_ptr<ScriptedURLSession>());
    transfer->setState(c.state);
    DownloadTask task(1, "http://127.0.0.1/", std::nullopt, "f");
    task.update([&](DownloadTask::Fields& fields) { fields.downloadTask = transfer; });
    task.update([&](DownloadTask::Fields& fields) { fields.reason = DownloadReason::error(makeError("d", 1, "boom")); });
    task.cancel();
    EXPECT_EQ(transfer->cancelCount(), c.expectedCancels) << static_cast<int>(c.state);
    EXPECT_EQ(task.snapshot().downloadTask, nullptr);
    EXPECT_EQ(task.snapshot().status, DownloadStatus::failed);
    EXPECT_EQ(task.snapshot().reason.description(), "CANCELLED");
    EXPECT_EQ(task.snapshot().reason.errorPayload(), nullptr);  // the error is let go

    task.cancel();  // again: no transfer left, same end
    EXPECT_EQ(transfer->cancelCount(), c.expectedCancels);
    EXPECT_EQ(task.snapshot().status, DownloadStatus::failed);
    EXPECT_EQ(task.snapshot().reason.description(), "CANCELLED");
  }
}

// A claim on a file that is not there: the task only keeps it and reads its place.
class PlacedAt final : public FileClaim {
 public:
  explicit PlacedAt(const std::string& path) : url_(URL::fileURL(path)) {}
  const URL& url() const override { return url_; }
  bool replacedLeftover() const override { return false; }

 private:
  URL url_;
};

TEST_F(DownloadTaskTest, EachTransitionIsTakenOnlyFromTheStatesItsTableAllows) {
  enum class From { made, downloading, completed, failed, cancelled };
  enum class Step { markDownloading, completeAt, fail, cancel };
  struct Case {
    From from;
    Step step;
    bool taken;  // what the step yields (fail and cancel yield nothing and are always taken)
    const char* status;
    const char* reason;
    const char* placedAt;  // the file whose claim and place the task holds afterwards, if any
  };
  const Case cases[] = {
      {From::made, Step::markDownloading, true, "downloading", "NONE", nullptr},
      {From::made, Step::completeAt, false, "unknown", "NONE", nullptr},
      {From::made, Step::fail, true, "failed", "ERROR: second", nullptr},
      {From::made, Step::cancel, true, "failed", "CANCELLED", nullptr},
      {From::downloading, Step::markDownloading, false, "downloading", "NONE", nullptr},
      {From::downloading, Step::completeAt, true, "completed", "NONE", "second.mp4"},
      {From::downloading, Step::fail, true, "failed", "ERROR: second", nullptr},
      {From::downloading, Step::cancel, true, "failed", "CANCELLED", nullptr},
      {From::completed, Step::markDownloading, false, "completed", "NONE", "first.mp4"},
      {From::completed, Step::completeAt, false, "completed", "NONE", "first.mp4"},
      {From::completed, Step::fail, true, "failed", "ERROR: second", "first.mp4"},
      {From::completed, Step::cancel, true, "failed", "CANCELLED", "first.mp4"},
      {From::failed, Step::markDownloading, false, "failed", "ERROR: first", nullptr},
      {From::failed, Step::completeAt, false, "failed", "ERROR: first", nullptr},
      {From::failed, Step::fail, true, "failed", "ERROR: second", nullptr},
      {From::failed, Step::cancel, true, "failed", "CANCELLED", nullptr},
      {From::cancelled, Step::markDownloading, false, "failed", "CANCELLED", nullptr},
      {From::cancelled, Step::completeAt, false, "failed", "CANCELLED", nullptr},
      {From::cancelled, Step::fail, true, "failed", "ERROR: second", nullptr},
      {From::cancelled, Step::cancel, true, "failed", "CANCELLED", nullptr},
  };
  auto placedFile = [&](const char* name) {
    return std::make_shared<PlacedAt>((platform_.documentsDirectory / name).string());
  };
  for (const Case& c : cases) {
    const std::string label = "from " + std::to_string(static_cast<int>(c.from)) + " step " +
                              std::to_string(static_cast<int>(c.step));
    DownloadTask task(1, "http://127.0.0.1/", "Album", "f.mp4");
    switch (c.from) {
      case From::made:
        break;
      case From::downloading:
        ASSERT_TRUE(task.markDownloading());
        break;
      case From::completed:
        ASSERT_TRUE(task.markDownloading());
        ASSERT_TRUE(task.completeAt(placedFile("first.mp4")));
        break;
      case From::failed:
        ASSERT_TRUE(task.markDownloading());
        task.fail(makeError("d", 1, "first"));
        break;
      case From::cancelled:
        ASSERT_TRUE(task.markDownloading());
        task.cancel();
        break;
    }
    bool taken = true;
    switch (c.step) {
      case Step::markDownloading:
        taken = task.markDownloading();
        break;
      case Step::completeAt:
        taken = task.completeAt(placedFile("second.mp4"));
        break;
      case Step::fail:
        task.fail(makeError("d", 2, "second"));
        break;
      case Step::cancel:
        task.cancel();
        break;
    }
    const DownloadTask::Snapshot snapshot = task.snapshot();
    EXPECT_EQ(taken, c.taken) << label;
    EXPECT_EQ(rawValue(snapshot.status), c.status) << label;
    EXPECT_EQ(snapshot.reason.description(), c.reason) << label;
    if (c.placedAt == nullptr) {
      EXPECT_EQ(task.placedFile(), nullptr) << label;
      EXPECT_FALSE(snapshot.location.has_value()) << label;
    } else {
      const std::string path = (platform_.documentsDirectory / c.placedAt).string();
      ASSERT_NE(task.placedFile(), nullptr) << label;
      EXPECT_EQ(task.placedFile()->url().path(), path) << label;
      ASSERT_TRUE(snapshot.location.has_value()) << label;
      EXPECT_EQ(snapshot.location->path(), path) << label;
    }
  }

  DownloadTask downloading(2, "http://127.0.0.1/", std::nullopt, "f");
  ASSERT_TRUE(downloading.markDownloading());
  EXPECT_FALSE(downloading.completeAt(nullptr));
  EXPECT_EQ(downloading.snapshot().status, DownloadStatus::downloading);
}

TEST(DownloadStatusTest, RawValuesRoundTripExactly) {
  for (auto status : {DownloadStatus::unknown, DownloadStatus::queued, DownloadStatus::downloading,
                      DownloadStatus::paused, DownloadStatus::completed, DownloadStatus::failed}) {
    EXPECT_EQ(downloadStatusFromRawValue(rawValue(status)), status);
  }
  EXPECT_EQ(rawValue(DownloadStatus::downloading), "downloading");
  EXPECT_EQ(downloadStatusFromRawValue("completed"), DownloadStatus::completed);
  for (const char* raw : {"Completed", " completed", "completed ", "", "COMPLETED"}) {
    EXPECT_FALSE(downloadStatusFromRawValue(raw).has_value()) << raw;
  }
}

TEST(DownloadReasonTest, DescriptionsAreTheFixedTexts) {
  EXPECT_EQ(DownloadReason::error(makeError("d", 1, "The network \"went\" away")).description(),
            "ERROR: The network \"went\" away");
  EXPECT_EQ(DownloadReason::none().description(), "NONE");
  EXPECT_EQ(DownloadReason::networkFailure().description(), "NETWORK_FAILURE");
  EXPECT_EQ(DownloadReason::serverUnavailable().description(), "SERVER_UNAVAILABLE");
  EXPECT_EQ(DownloadReason::insufficientSpace().description(), "INSUFFICIENT_SPACE");
  EXPECT_EQ(DownloadReason::cancelled().description(), "CANCELLED");
}

}  // namespace
}  // namespace nuvrel
