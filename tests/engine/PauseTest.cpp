// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "engine/EngineTest.h"

namespace nuvrel {
namespace {

using Answer = DownloadManager::PauseAnswer;

// Follows downloads through pause and resume, with the test playing the transfer service: it
// reports progress or an ending through sessions(), and drainSession() lets the engine take it in.
// A pause cancels the running transfer, and a resume starts a new one only after that cancellation
// has been reported, using the resume data it left. Task snapshots show the state, and delegate_
// shows what was told to the outside.
class PauseTest : public EngineTest {
 protected:
  // The expected size matches the total of 1000 passed to writeData in the test that uses it.
  static URLSessionResumeData bodyOf(int64_t bytes) {
    URLSessionResumeData body;
    body.bodyPath = "/transfers/download-1.part";
    body.bytesOnDisk = bytes;
    body.expectedBytes = 1000;
    body.entityTag = "\"v1\"";
    return body;
  }
};

TEST_F(PauseTest, AResumeThatComesBeforeThePauseHasStoppedContinuesFromWhatTheStopLeft) {
  auto [task, first] = start();
  sessions().writeData(first, 100, 1000, 0.1);
  drainSession();

  ASSERT_EQ(manager_->pauseDownloadFileBy(task->id()), Answer::done);
  EXPECT_EQ(task->snapshot().status, DownloadStatus::paused);
  EXPECT_EQ(first->cancelCount(), 1) << "the pause stops the transfer";
  EXPECT_TRUE(manager_->getActiveDownloads().empty()) << "a paused download is reported as active";
  // Pausing again is accepted but does not cancel the transfer a second time.
  EXPECT_EQ(manager_->pauseDownloadFileBy(task->id()), Answer::done);
  EXPECT_EQ(first->cancelCount(), 1);

  ASSERT_EQ(manager_->resumeDownloadFileBy(task->id()), Answer::done);
  // The status changes at once, although the new transfer has to wait for the old one to stop.
  EXPECT_EQ(task->snapshot().status, DownloadStatus::downloading);
  EXPECT_EQ(sessions().tasks().size(), 1u) << "a continuation began before the stop had ended";

  // The stop ends: its cancellation is the pause's, and the continuation takes its body.
  first->setResumeData(bodyOf(150));
  sessions().finishCancelled(first);
  drainSession();
  dispatcher().drainAll();
  EXPECT_TRUE(delegate_->calls().empty()) << "the pause's stop was told as the download's end";
  ASSERT_EQ(sessions().tasks().size(), 2u);
  auto second = sessions().lastTask();
  ASSERT_TRUE(second->resumeData());
  // 150 bytes from the stop, not the 100 last reported as progress: bytes may still arrive between
  // the two.
  EXPECT_EQ(second->resumeData()->bytesOnDisk, 150);
  EXPECT_EQ(second->resumeCount(), 1);
  EXPECT_EQ(task->snapshot().downloadTask, second);

  // Its progress is the task's; paused again and cancelled, the stopped transfer is cancelled
  // once more, which is what removes the body it kept.
  sessions().writeData(second, 400, 1000, 0.4);
  drainSession();
  // The count is taken from the continuation as reported, not added to the bytes of the first
  // transfer.
  EXPECT_EQ(task->snapshot().bytesDownloaded, 400);
  ASSERT_EQ(manager_->pauseDownloadFileBy(task->id()), Answer::done);
  sessions().finishCancelled(second);
  drainSession();
  dispatcher().drainAll();
  EXPECT_EQ(task->snapshot().status, DownloadStatus::paused);
  EXPECT_TRUE(delegate_->calls().empty());
  manager_->cancelDownloadFileBy(task->id());
  // One cancellation came from the pause and one from the cancel.
  EXPECT_EQ(second->cancelCount(), 2);
  EXPECT_EQ(task->snapshot().reason.description(), "CANCELLED");
}

TEST_F(PauseTest, WhatAPauseOrAResumeOfEachStateComesTo) {
  EXPECT_EQ(manager_->pauseDownloadFileBy(12345), Answer::noSuchDownload);
  EXPECT_EQ(manager_->resumeDownloadFileBy(12345), Answer::noSuchDownload);

  auto running = start("a.mp4");
  EXPECT_EQ(manager_->resumeDownloadFileBy(running.task->id()), Answer::done) << "running already";
  EXPECT_EQ(running.transfer->resumeCount(), 1);

  platform_.clock->advance(std::chrono::seconds(1));
  auto finished = start("b.mp4");
  sessions().finishDownloading(finished.transfer, "whole video");
  drainSession();
  ASSERT_EQ(finished.task->snapshot().status, DownloadStatus::completed);
  // The transfer is over but the file is still being saved, so there is nothing to pause and the
  // status has to stay completed.
  EXPECT_EQ(manager_->pauseDownloadFileBy(finished.task->id()), Answer::saving);
  EXPECT_EQ(finished.task->snapshot().status, DownloadStatus::completed);

  platform_.clock->advance(std::chrono::seconds(1));
  auto failed = start("c.mp4");
  sessions().complete(failed.transfer, makeError(kURLErrorDomain, kURLErrorTimedOut, "timed out"));
  drainSession();
  // A failed download has its own answer for both calls, distinct from that for an unknown id.
  EXPECT_EQ(manager_->pauseDownloadFileBy(failed.task->id()), Answer::ended);
  EXPECT_EQ(manager_->resumeDownloadFileBy(failed.task->id()), Answer::ended);
}

TEST_F(PauseTest, ATransferThatFinishesWhilePausingIsSavedNotLost) {
  auto [task, transfer] = start();
  // The pause is accepted before the outcome of the transfer is known, so a success may still
  // arrive for a paused task.
  ASSERT_EQ(manager_->pauseDownloadFileBy(task->id()), Answer::done);
  // The last bytes came before the stop: the service reports the success.
  sessions().succeed(transfer, "whole video");
  drainSession();
  dispatcher().drainAll();
  EXPECT_EQ(task->snapshot().status, DownloadStatus::completed);
  // The finished download is told once, whereas a stop caused by a pause is not told at all.
  ASSERT_EQ(delegate_->calls().size(), 1u);
}

}  // namespace
}  // namespace nuvrel
