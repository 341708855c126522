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
  EXPECT_EQ(task.album(), "Album");
  EXPECT_EQ(task.filename(), "a.mp4");
  EXPECT_EQ(rawValue(task.status()), "unknown");
  EXPECT_EQ(task.reason().description(), "NONE");
  EXPECT_EQ(task.progress(), 0.0);
  EXPECT_EQ(task.totalBytes(), 0);
  EXPECT_EQ(task.bytesDownloaded(), 0);
  EXPECT_FALSE(task.location().has_value());
  EXPECT_EQ(task.downloadTask(), nullptr);
  EXPECT_FALSE(task.resumeData().has_value());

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
    task.setDownloadTask(transfer);
    task.setReason(DownloadReason::error(makeError("d", 1, "boom")));
    task.cancel();
    EXPECT_EQ(transfer->cancelCount(), c.expectedCancels) << static_cast<int>(c.state);
    EXPECT_EQ(task.downloadTask(), nullptr);
    EXPECT_EQ(task.status(), DownloadStatus::failed);
    EXPECT_EQ(task.reason().description(), "CANCELLED");
    EXPECT_EQ(task.reason().errorPayload(), nullptr);  // the error is let go

    task.cancel();  // again: no transfer left, same end
    EXPECT_EQ(transfer->cancelCount(), c.expectedCancels);
    EXPECT_EQ(task.status(), DownloadStatus::failed);
    EXPECT_EQ(task.reason().description(), "CANCELLED");
  }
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
