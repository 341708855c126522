// SPDX-License-Identifier: MIT
// The journal as the engine writes it: what DownloadJournalRecorder writes when, and the orders
// the manager keeps with it (journaled before shown, before told, never written back after an
// end), on the scripted session, where every interleaving is the test's to choose.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EngineTest.h"
#include "engine/DownloadJournalRecorder.h"
#include "fakes/RecordingJournal.h"

namespace nuvrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Stage = DownloadJournalEntry::Stage;

URLSessionResumeData bodyOf(int64_t bytes, const std::string& tag = "\"v1\"", const std::string& path = "/t/a.part") {
  URLSessionResumeData body;
  body.bodyPath = path;
  body.bytesOnDisk = bytes;
  body.expectedBytes = 1000;
  body.entityTag = tag;
  return body;
}

TEST(DownloadJournalRecorderTest, WritesWhatChangesAtOnceFlushedAndTheSizeAtMostOnceASecondUnflushed) {
  auto journal = std::make_shared<RecordingJournal>();
  DownloadJournalRecorder recorder(journal);
  DownloadTask task(7, "http://127.0.0.1:8/a.mp4", "Album", "a.mp4");
  recorder.started(task);
  EXPECT_THAT(journal->calls(), ElementsAre("record 7")) << "a start is flushed";
  struct Step {
    URLSessionResumeData body;
    int64_t second;
    const char* written;  // the call, or nothing
  };
  // A recovery reads a body's size from its file, so only a change of file or entity must
  // outlive a power cut.
  const std::vector<Step> steps = {
      {bodyOf(100), 10, "record 7"},                          // the body begins
      {bodyOf(200), 10, nullptr},                             // more bytes, same second
      {bodyOf(300), 11, "recordProgress 7"},                  // a new second
      {bodyOf(0, "\"v2\""), 11, "record 7"},                  // a new entity: at once
      {bodyOf(50, "\"v2\"", "/t/b.part"), 11, "record 7"},     // another file: at once
  };
  size_t writes = journal->calls().size();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.body.bytesOnDisk);
    recorder.progressed(7, step.body, step.second);
    const auto calls = journal->calls();
    ASSERT_EQ(calls.size(), writes + (step.written ? 1 : 0));
    if (step.written) {
      EXPECT_EQ(calls.back(), step.written);
    }
    writes = calls.size();
  }
  auto entry = journal->entries().at(7);
  EXPECT_EQ(entry.body.bodyPath, "/t/b.part");
  EXPECT_EQ(entry.body.bytesOnDisk, 50);
  EXPECT_EQ(entry.url, "http://127.0.0.1:8/a.mp4");
  EXPECT_EQ(entry.album, "Album");
  EXPECT_EQ(entry.filename, "a.mp4");
  recorder.progressed(7, std::nullopt, 20);  // a transfer without a body yet writes nothing
  EXPECT_EQ(journal->calls().size(), writes);
}

TEST(DownloadJournalRecorderTest, WritesOnlyTheRecordsALaterProcessNeedsAndDropsDurablyWhatMustNotComeBack) {
  struct Flow {
    const char* name;
    bool bodyBegun;
    bool assetRequested;
    bool assetSaved;
    std::vector<std::string> calls;
  };
  // A save's start is no record (taken back, "saving" is "finished"); the asset's identifier is
  // (before its block commits). Only an entry whose asset is in the library may come back after
  // a power cut, to have its end told again.
  const std::vector<Flow> flows = {
      {"saved", false, true, true, {"record 7", "record 7", "removeSettled 7"}},
      {"block not applied", false, true, false, {"record 7", "record 7", "remove 7"}},
      {"save failed", false, false, false, {"record 7", "remove 7"}},
      {"cancelled mid-transfer", true, false, false, {"record 7", "record 7", "remove 7"}},
  };
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    auto journal = std::make_shared<RecordingJournal>();
    DownloadJournalRecorder recorder(journal);
    recorder.started(DownloadTask(7, "http://127.0.0.1:8/a.mp4", "Album", "a.mp4"));
    if (flow.bodyBegun) {
      recorder.progressed(7, bodyOf(100), 10);
    } else {
      recorder.saving(7);
    }
    if (flow.assetRequested) {
      recorder.assetRequested(7, "A/L0/001");
      EXPECT_EQ(journal->entries().at(7).assetIdentifier, "A/L0/001");
    }
    EXPECT_EQ(recorder.savedAsset(7), std::nullopt) << "not known to be in the library yet";
    if (flow.assetSaved) {
      recorder.assetSaved(7);
      EXPECT_EQ(recorder.savedAsset(7), "A/L0/001");
    }
    recorder.ended(7);
    EXPECT_EQ(journal->calls(), flow.calls);
    EXPECT_THAT(journal->entries(), IsEmpty());
  }
}

TEST(DownloadJournalRecorderTest, AnEntryThatEndedIsNeverWrittenBack) {
  auto journal = std::make_shared<RecordingJournal>();
  DownloadJournalRecorder recorder(journal);
  DownloadTask task(7, "http://127.0.0.1:8/a.mp4", "Album", "a.mp4");
  recorder.started(task);
  recorder.ended(7);
  journal->clearCalls();
  // Late reports of every kind, as a cancel racing them would leave them.
  recorder.progressed(7, bodyOf(100), 50);
  recorder.saving(7);
  recorder.assetRequested(7, "A/L0/001");
  recorder.assetSaved(7);
  recorder.ended(7);
  EXPECT_THAT(journal->calls(), IsEmpty());
  EXPECT_THAT(journal->entries(), IsEmpty());
}

TEST(DownloadJournalRecorderTest, LeavingTransfersForLaterKeepsTheirEntriesAndStillRecordsASave) {
  auto journal = std::make_shared<RecordingJournal>();
  DownloadJournalRecorder recorder(journal);
  DownloadTask moving(7, "http://127.0.0.1:8/a.mp4", "Album", "a.mp4");
  DownloadTask saved(8, "http://127.0.0.1:8/b.mp4", "Album", "b.mp4");
  recorder.started(moving);
  recorder.started(saved);
  recorder.progressed(7, bodyOf(100), 10);
  recorder.saving(8);
  journal->clearCalls();

  recorder.leaveTransfersForLater();
  recorder.progressed(7, bodyOf(900), 20);
  recorder.ended(7);
  recorder.assetRequested(8, "A/L0/001");

  EXPECT_THAT(journal->calls(), ElementsAre("letGo 7", "record 8"));
  auto entries = journal->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[7].body.bytesOnDisk, 100) << "the entry stays as last written";
  EXPECT_EQ(entries[8].assetIdentifier, "A/L0/001");
}

// A manager whose platform has a journal.
class JournaledManagerTest : public EngineTest {
 protected:
  JournaledManagerTest() {
    platform_.journal = journal_;
    platform_.install();
    manager_ = std::make_shared<DownloadManager>();
  }

  // Runs everything due, transfer events and main queue alike.
  void settle() { dispatcher().drainAll(); }

  std::shared_ptr<RecordingJournal> journal_ = std::make_shared<RecordingJournal>();
};

TEST_F(JournaledManagerTest, ADownloadIsJournaledBeforeItsTransferStartsAndItsProgressBeforeItIsShown) {
  int resumesSeenAtRecord = -1;
  int64_t shownAtRecord = -1;
  ScriptedDownloadTaskRef transfer;
  DownloadTaskRef task;
  journal_->onRecord = [&](const DownloadJournalEntry& entry) {
    if (!transfer) {
      resumesSeenAtRecord = sessions().lastTask() ? sessions().lastTask()->resumeCount() : -1;
      return;
    }
    if (entry.body.bytesOnDisk == 400) shownAtRecord = task->snapshot().bytesDownloaded;
  };
  auto started = start();
  task = started.task;
  transfer = started.transfer;
  EXPECT_EQ(resumesSeenAtRecord, 0) << "the transfer was resumed before the download was journaled";

  transfer->setResumeData(bodyOf(400));
  sessions().writeData(transfer, 400, 1000, 0.4);
  settle();
  EXPECT_EQ(task->snapshot().bytesDownloaded, 400);
  EXPECT_EQ(shownAtRecord, 0) << "the progress was shown before it was journaled";
}

// The start's record is flushed off the main queue (so that starts made together share a flush)
// and the transfer resumed only after it; a cancel that comes first keeps the transfer from
// ever starting.
TEST_F(JournaledManagerTest, ATransferStartsOnlyOnceItsStartIsFlushedAndNotAfterACancel) {
  int resumesAtFlush = -1;
  journal_->onFlush = [&] { resumesAtFlush = sessions().lastTask()->resumeCount(); };
  auto started = start("a.mp4");
  EXPECT_EQ(started.transfer->resumeCount(), 0);
  dispatcher().drainMain();
  EXPECT_EQ(started.transfer->resumeCount(), 0) << "resumed before its start was flushed";
  settle();
  EXPECT_EQ(resumesAtFlush, 0);
  EXPECT_EQ(started.transfer->resumeCount(), 1);
  const auto id = std::to_string(started.task->id());
  EXPECT_THAT(journal_->calls(), ElementsAre("recordUnflushed " + id));
  EXPECT_EQ(journal_->flushes(), 1);

  auto cancelled = start("b.mp4");
  manager_->cancelDownloadFileBy(cancelled.task->id());
  settle();
  EXPECT_EQ(cancelled.transfer->resumeCount(), 0) << "a cancelled download's transfer started";
  EXPECT_EQ(journal_->entries().count(cancelled.task->id()), 0u);
}

TEST_F(JournaledManagerTest, TheFinishedFileIsJournaledBeforeTheEndIsToldAndTheEntryGoesAfter) {
  auto started = start();
  size_t toldAtFinishedRecord = 99;
  journal_->onRecord = [&](const DownloadJournalEntry& entry) {
    if (entry.stage == Stage::finished) toldAtFinishedRecord = delegate_->calls().size();
  };
  sessions().succeed(started.transfer, "video bytes");
  drainSession();
  auto entry = journal_->entries().at(started.task->id());
  EXPECT_EQ(entry.stage, Stage::finished);
  EXPECT_EQ(entry.finishedPath, documentsFile("clip.mp4").string());
  EXPECT_EQ(toldAtFinishedRecord, 0u);

  dispatcher().drainMain();
  ASSERT_EQ(delegate_->calls().size(), 1u);
  EXPECT_TRUE(delegate_->calls()[0].finished);
  EXPECT_THAT(journal_->entries(), IsEmpty()) << "the entry stays once the end is told";
}

TEST_F(JournaledManagerTest, ACancelThatRacesAProgressReportLeavesNothingInTheJournal) {
  auto started = start();
  started.transfer->setResumeData(bodyOf(400));
  sessions().writeData(started.transfer, 400, 1000, 0.4);  // posted, not yet run
  manager_->cancelDownloadFileBy(started.task->id());
  sessions().finishCancelled(started.transfer);
  settle();
  EXPECT_THAT(journal_->entries(), IsEmpty());
  const auto calls = journal_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "remove " + std::to_string(started.task->id()));
}

TEST_F(JournaledManagerTest, DownloadsLeftForLaterStayInTheJournalAndNoEndOfTheirsIsTold) {
  auto moving = start("a.mp4");
  auto finished = start("b.mp4");
  moving.transfer->setResumeData(bodyOf(400));
  sessions().writeData(moving.transfer, 400, 1000, 0.4);
  // The second one's transfer is over and its file placed; its end is yet to be told.
  sessions().succeed(finished.transfer, "video bytes");
  drainSession();
  journal_->clearCalls();

  manager_->leaveForLater();
  // What a stopping transfer service reports.
  moving.transfer->setResumeData(bodyOf(800));
  sessions().writeData(moving.transfer, 800, 1000, 0.8);
  sessions().complete(moving.transfer, makeError(kURLErrorDomain, kURLErrorCancelled, "stopped"));
  settle();

  EXPECT_THAT(delegate_->calls(), IsEmpty());
  EXPECT_THAT(journal_->calls(), ElementsAre("letGo " + std::to_string(moving.task->id())));
  auto entries = journal_->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[moving.task->id()].body.bytesOnDisk, 400);
  EXPECT_EQ(entries[finished.task->id()].stage, Stage::finished);
  EXPECT_TRUE(std::filesystem::exists(documentsFile("b.mp4"))) << "the placed file is a later process's to save";
}

TEST_F(JournaledManagerTest, RecoveryTakesBackUnheldEntriesUnderTheirIdsAndKeepsNewIdsAbove) {
  const int64_t now = platform_.clock->unixSeconds();
  DownloadJournalEntry moving{now + 50, "http://127.0.0.1:8/a.mp4", "Album", "a.mp4", Stage::transferring,
                              bodyOf(400), "", "", "", now};
  DownloadJournalEntry placed{now + 60, "http://127.0.0.1:8/b.mp4", "Album", "b.mp4", Stage::finished, {},
                              documentsFile("b.mp4").string(), "", "", now};
  DownloadJournalEntry elsewhere{now + 70, "http://127.0.0.1:8/c.mp4", "Album", "c.mp4", Stage::transferring,
                                 {}, "", "", "", now};
  write(documentsFile("b.mp4"), "whole video");
  journal_->leave(moving);
  journal_->leave(placed);
  journal_->leave(elsewhere, /*heldElsewhere=*/true);

  auto taken = manager_->recoverDownloads(delegate_);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0]->id(), moving.id);
  EXPECT_EQ(taken[1]->id(), placed.id);
  ASSERT_EQ(sessions().tasks().size(), 1u) << "only the transfer left unfinished goes on";
  auto resumed = sessions().lastTask();
  ASSERT_TRUE(resumed->resumeData().has_value());
  EXPECT_EQ(resumed->resumeData()->bodyPath, "/t/a.part");
  EXPECT_EQ(resumed->resumeCount(), 1);

  settle();
  ASSERT_EQ(delegate_->calls().size(), 1u);
  EXPECT_TRUE(delegate_->calls()[0].finished);
  EXPECT_EQ(delegate_->calls()[0].task->id(), placed.id);
  EXPECT_EQ(delegate_->calls()[0].location->path(), documentsFile("b.mp4").string());

  // Ids of new downloads stay above every id in the journal, another process's included.
  auto next = start("d.mp4");
  EXPECT_GT(next.task->id(), elsewhere.id);
  EXPECT_TRUE(manager_->recoverDownloads(delegate_).empty()) << "nothing is taken back twice";
}

}  // namespace
}  // namespace nuvrel
