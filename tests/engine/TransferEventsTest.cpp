// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "EngineTest.h"
#include "FaultyFileManager.h"
#include "platform/fs/LocalFileManager.h"

namespace nuvrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sends a download manager the events of a fake transfer session and checks what they leave
// behind: the task's snapshot, the files in the documents directory, the log and the delegate's
// calls. Events take effect when drainSession() runs the session's side, and notifications then
// wait on the main queue until drainMain() or drainAll(). A test that checks the state in between
// must therefore drain in those two steps. Tests that compare whole logs clear the log after
// start(), so that just the lines of the events remain.
class TransferEventsTest : public EngineTest {
 protected:
  // The id as decimal text, the form in which the expected log lines contain it.
  std::string id(const Started& started) { return std::to_string(started.task->id()); }
  std::string temporaryPath(const Started& started) { return sessions().temporaryFileFor(started.transfer).string(); }
};

TEST_F(TransferEventsTest, ACallbackOffTheSessionsDelegateQueueAborts) {
  // The threadsafe style runs the test binary anew for each death check, so the child does not
  // inherit locks held by other threads. The child repeats this test from its beginning, start()
  // included, up to its own check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto started = start();
  auto session = manager_->session();
  // The common end of the three messages, after the method's name. EXPECT_DEATH reads the whole
  // text as a regular expression, so the dots in the label match any character.
  const std::string queue =
      " must run on queue \"" + std::string(FakePlatform::kBundleIdentifier) + ".downloads.delegateQueue\"";
  // The manager is called straight from the test's thread, not through sessions(), which is what
  // puts the call off the delegate queue.
  EXPECT_DEATH(manager_->didWriteData(*session, *started.transfer, 1, 1, 4), "DownloadManager::didWriteData" + queue);
  EXPECT_DEATH(manager_->didFinishDownloadingTo(*session, *started.transfer, URL::fileURL(temporaryPath(started))),
               "DownloadManager::didFinishDownloadingTo" + queue);
  EXPECT_DEATH(manager_->didCompleteWithError(*session, *started.transfer, nullptr),
               "DownloadManager::didCompleteWithError" + queue);
}

TEST_F(TransferEventsTest, BytesWrittenStoreTheCountsAndTheSessionsOwnFraction) {
  auto started = start();
  // 50 of 200 bytes would be 0.25. The fraction given is 0.7, so the progress check fails if the
  // manager works out its own value instead of storing the session's.
  sessions().writeData(started.transfer, 50, 200, 0.7);
  drainSession();
  EXPECT_EQ(started.task->snapshot().bytesDownloaded, 50);
  EXPECT_EQ(started.task->snapshot().totalBytes, 200);
  EXPECT_EQ(started.task->snapshot().progress, 0.7);

  // An unknown size must replace the 200 stored before and show as -1, while the byte count still
  // moves on to 80.
  sessions().writeData(started.transfer, 80, kTransferSizeUnknown, 0.0);
  drainSession();
  EXPECT_EQ(started.task->snapshot().totalBytes, -1);
  EXPECT_EQ(started.task->snapshot().bytesDownloaded, 80);
  EXPECT_EQ(dispatcher().pendingCount(), 0u);  // nobody is notified
  // The log is not cleared in this test, so the two lines are those written before the first
  // event.
  EXPECT_EQ(logLines().size(), 2u);            // nothing logged on success
}

TEST_F(TransferEventsTest, AFinishedDownloadLandsInTheDocumentsAndIsAnnouncedOnTheMainQueue) {
  auto started = start("clip.mp4");
  platform_.log->clear();
  sessions().succeed(started.transfer, "video bytes");
  // Runs the session's side and leaves the main queue alone, so the checks that follow see a
  // finished task whose end nobody has been told yet.
  drainSession();

  EXPECT_EQ(contents(documentsFile("clip.mp4")), "video bytes");
  // The file is moved and not copied, so nothing may stay at the temporary path.
  EXPECT_FALSE(std::filesystem::exists(temporaryPath(started)));
  EXPECT_EQ(started.task->snapshot().status, DownloadStatus::completed);
  EXPECT_EQ(started.task->snapshot().reason.description(), "NONE");
  ASSERT_TRUE(started.task->snapshot().location.has_value());
  EXPECT_EQ(started.task->snapshot().location->absoluteString(), documentsURL("clip.mp4"));
  // ElementsAre fixes the order and allows no further lines: the line with the task's id comes
  // first, then the one that names both ends of the move.
  EXPECT_THAT(logLines(), ElementsAre("Download completed do something with files? " + id(started),
                                      "Download finished for url " + temporaryPath(started) + " moving to " +
                                          documentsURL("clip.mp4")));
  EXPECT_THAT(delegate_->calls(), IsEmpty());  // not before the main queue runs

  // The result 1 shows that a single block was waiting on the main queue, so the end is announced
  // once.
  EXPECT_EQ(dispatcher().drainMain(), 1u);
  auto calls = delegate_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].finished);
  EXPECT_TRUE(calls[0].onMainQueue);
  EXPECT_EQ(calls[0].task, started.task);
  EXPECT_EQ(calls[0].location, started.task->snapshot().location);
}

TEST_F(TransferEventsTest, ALeftoverFileOfTheSameNameIsReplaced) {
  // No download of the manager holds this file, which is why its name may be reused. A name held
  // by another download leads to a numbered variant instead, as the next test shows.
  write(documentsFile("clip.mp4"), "old");
  auto started = start("clip.mp4");
  platform_.log->clear();
  sessions().succeed(started.transfer, "new");
  dispatcher().drainAll();
  EXPECT_EQ(contents(documentsFile("clip.mp4")), "new");
  EXPECT_EQ(started.task->snapshot().location->absoluteString(), documentsURL("clip.mp4"));
  EXPECT_THAT(logLines(), ::testing::Contains("File exists at: " + documentsFile("clip.mp4").string()));
  EXPECT_EQ(delegate_->calls().size(), 1u);
}

// The first download gets clip.mp4. The second finds that name held by the first and \"clip
// (1).mp4\" taken by the leftover, so it becomes \"clip (2).mp4\", and the third becomes \"clip
// (3).mp4\". A leftover is thus replaced when it has the requested name itself, but kept when it
// has the name of a variant.
TEST_F(TransferEventsTest, AFileNotYetHandedOnIsKeptAndTheNextOneTakesAFreeName) {
  auto first = start("clip.mp4");
  auto second = start("clip.mp4");
  auto third = start("clip.mp4");
  write(documentsFile("clip (1).mp4"), "leftover");  // taken names are skipped
  sessions().succeed(first.transfer, "first");
  sessions().succeed(second.transfer, "second");
  sessions().succeed(third.transfer, "third");
  dispatcher().drainAll();

  EXPECT_EQ(contents(documentsFile("clip.mp4")), "first");
  EXPECT_EQ(contents(documentsFile("clip (1).mp4")), "leftover");
  EXPECT_EQ(contents(documentsFile("clip (2).mp4")), "second");
  EXPECT_EQ(contents(documentsFile("clip (3).mp4")), "third");
  EXPECT_EQ(second.task->snapshot().location->path(), documentsFile("clip (2).mp4").string());
  EXPECT_EQ(third.task->snapshot().location->path(), documentsFile("clip (3).mp4").string());
  auto calls = delegate_->calls();
  ASSERT_EQ(calls.size(), 3u);
  // The delegate must be given the name the file really got, not the one that was asked for.
  EXPECT_EQ(calls[1].location, second.task->snapshot().location);

  // Once the first is removed, its file left behind is a leftover like any other.
  manager_->removeDownload(first.task->id());
  // Lets the work queued by the removal finish before the fourth download asks for the name, which
  // must be free by then.
  dispatcher().drainAll();
  auto fourth = start("clip.mp4");
  sessions().succeed(fourth.transfer, "fourth");
  dispatcher().drainAll();
  EXPECT_EQ(contents(documentsFile("clip.mp4")), "fourth");
  EXPECT_EQ(fourth.task->snapshot().location->path(), documentsFile("clip.mp4").string());

  // Names without an extension get the number last.
  auto plainA = start("notes");
  auto plainB = start("notes");
  sessions().succeed(plainA.transfer, "a");
  sessions().succeed(plainB.transfer, "b");
  dispatcher().drainAll();
  EXPECT_EQ(contents(documentsFile("notes (1)")), "b");
}

TEST_F(TransferEventsTest, EventsFindTheirTaskByTransferNotByURLText) {
  auto a = start("a.mp4");
  auto b = start("b.mp4");  // the same URL
  // The events of b come first although a was started first. A search by the shared URL could pick
  // a here, and the contents or the order of the calls would then be wrong.
  sessions().writeData(b.transfer, 10, 100, 0.1);
  sessions().succeed(b.transfer, "bbb");
  sessions().succeed(a.transfer, "aaa");
  dispatcher().drainAll();
  EXPECT_EQ(contents(documentsFile("a.mp4")), "aaa");
  EXPECT_EQ(contents(documentsFile("b.mp4")), "bbb");
  EXPECT_EQ(a.task->snapshot().location->path(), documentsFile("a.mp4").string());
  EXPECT_EQ(b.task->snapshot().location->path(), documentsFile("b.mp4").string());
  auto calls = delegate_->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The calls follow the order in which the transfers ended, b before a, not the order in which
  // they were started.
  EXPECT_EQ(calls[0].task, b.task);
  EXPECT_EQ(calls[1].task, a.task);

  // A URL text that the platform writes otherwise is still found.
  auto upper = start("upper.mp4", "HTTP://127.0.0.1:8/a");
  // Checks the premise of this part: the platform has put the scheme in lower case, so the
  // request's URL no longer equals the text given to start().
  ASSERT_EQ(upper.transfer->originalRequest()->url->absoluteString(), "http://127.0.0.1:8/a");
  platform_.log->clear();
  sessions().writeData(upper.transfer, 5, 10, 0.5);
  sessions().succeed(upper.transfer, "up");
  dispatcher().drainAll();
  // A check for absence passes with any text that is not logged, so this one must match the
  // manager's message letter for letter. EventsOfUnknownTransfersAreDropped expects the same text
  // to be present and so guards the wording.
  EXPECT_THAT(logLines(), ::testing::Not(::testing::Contains("Download nnot found for progress update")));
  EXPECT_EQ(upper.task->snapshot().status, DownloadStatus::completed);
  // Two calls came from a and b above, so the third belongs to this download.
  EXPECT_EQ(delegate_->calls().size(), 3u);
}

TEST_F(TransferEventsTest, EventsOfUnknownTransfersAreDropped) {
  auto started = start();
  // The manager lets go of the task while the test still holds its transfer, so the events sent
  // below have no task to go to.
  manager_->cancelAll();
  platform_.log->clear();
  sessions().writeData(started.transfer, 1, 2, 0.5);
  sessions().finishDownloading(started.transfer, "bytes");
  sessions().complete(started.transfer, nullptr);
  dispatcher().drainAll();
  // Three events were sent and one line is expected: lost progress is logged, while the finished
  // file and the end are dropped without a word.
  EXPECT_THAT(logLines(), ElementsAre("Download nnot found for progress update"));
  // Not even the directory may be made for a file that belongs to no task.
  EXPECT_FALSE(std::filesystem::exists(platform_.documentsDirectory));
  EXPECT_THAT(delegate_->calls(), IsEmpty());
  EXPECT_EQ(started.task->snapshot().bytesDownloaded, 0);
}

TEST_F(TransferEventsTest, ANameThatWouldLeaveTheDocumentsFailsAndTouchesNothing) {
  // The last name is built with its length of 8 bytes: \"nul\", the zero byte and \".mp4\".
  // Without the length the string would end at the zero byte and become \"nul\", an ordinary file
  // name that proves nothing here.
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b.mp4"),
                                 std::string("../escape.mp4"), std::string("/etc/passwd"),
                                 std::string("nul\0.mp4", 8)}) {
    auto started = start(name);
    ASSERT_NE(started.task, nullptr);
    sessions().finishDownloading(started.transfer, "bytes");
    // The session itself reports no error. The task must stay failed because of its name, and a
    // clean end must not turn it into a completed one.
    sessions().complete(started.transfer, nullptr);
    dispatcher().drainAll();
    EXPECT_EQ(started.task->snapshot().status, DownloadStatus::failed);
    EXPECT_THAT(started.task->snapshot().reason.description(), HasSubstr("ERROR: Not a file name in the documents directory"));
    EXPECT_FALSE(started.task->snapshot().location.has_value());
    auto calls = delegate_->calls();
    ASSERT_FALSE(calls.empty());
    // One delegate collects the calls of all rounds of the loop, so the newest call is the one for
    // this name.
    EXPECT_FALSE(calls.back().finished);
    EXPECT_EQ(calls.back().task, started.task);
  }
  // Nothing was made or moved: the root holds only the service's folder, now empty.
  std::vector<std::string> entries;
  // The walk goes into subfolders, so a file left in the service's folder or a newly made
  // documents directory would show up as a further entry.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(platform_.root)) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(entries, ElementsAre("transfers"));
  EXPECT_THAT(logLines(), ::testing::Not(::testing::Contains(HasSubstr("moving to"))));
}

TEST_F(TransferEventsTest, FileFailuresEndTheTaskFailedAndItsEndNotifiesAFailure) {
  // One way in which storing the file can fail. The flags prepare the file system, failPlace is
  // the error the file manager is told to give, and expectedPlacings tells how far the manager
  // got: 0 means that it gave up before trying to place the file.
  struct Case {
    const char* name;
    bool documentsUnderAFile;
    bool withoutFile;
    bool oldFile;
    ErrorRef failPlace;
    std::string expectedReason;
    int expectedPlacings;
  };
  // With no usable directory nothing is placed. A missing temporary file is noticed by the placing
  // itself, so that counts as 1, as does the placing that is told to fail.
  const std::vector<Case> cases = {
      {"documents unavailable", true, false, false, nullptr, "ERROR: Not a directory: ", 0},
      {"temporary file missing", false, true, false, nullptr, "ERROR: No such file or directory: ", 1},
      {"placing fails", false, false, true, makeError(kFileErrorDomain, EIO, "Input/output error: place"),
       "ERROR: Input/output error: place", 1},
  };
  // A folder cannot be made below a regular file, so \"blocker/Documents\" gives the \"Not a
  // directory\" error on a real file system.
  write(platform_.root / "blocker", "a file, not a folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, and has to come before the old file is written.
    std::filesystem::remove_all(platform_.documentsDirectory);
    if (c.oldFile) write(documentsFile("clip.mp4"), "old");
    auto faulty = std::make_shared<FaultyFileManager>(std::make_shared<LocalFileManager>(
        c.documentsUnderAFile ? platform_.root / "blocker" / "Documents" : platform_.documentsDirectory));
    faulty->failPlace = c.failPlace;
    // The file manager is swapped and the platform installed again before start(), so the whole
    // download runs with the faulty one.
    platform_.fileManager = faulty;
    platform_.install();

    auto started = start("clip.mp4");
    platform_.log->clear();
    if (c.withoutFile) {
      sessions().finishDownloadingWithoutFile(started.transfer);
    } else {
      sessions().finishDownloading(started.transfer, "bytes");
    }
    drainSession();
    // The task has failed as soon as the file could not be stored, before the session tells the
    // end.
    EXPECT_EQ(started.task->snapshot().status, DownloadStatus::failed);
    EXPECT_THAT(started.task->snapshot().reason.description(), ::testing::StartsWith(c.expectedReason));
    EXPECT_FALSE(started.task->snapshot().location.has_value());
    EXPECT_EQ(faulty->placeCalls, c.expectedPlacings);
    if (c.oldFile) {
      // A failed placing must leave the earlier file whole, so that file may not be deleted ahead
      // of the placing.
      EXPECT_EQ(contents(documentsFile("clip.mp4")), "old");
    }
    if (c.withoutFile) {
      EXPECT_THAT(logLines(), ::testing::Contains("Source file does not exist " +
                                                  URL::fileURL(temporaryPath(started)).absoluteString()));
    }
    EXPECT_EQ(dispatcher().pendingCount(), 0u);  // no notification before the end

    // The end carries no error of its own, yet it must be reported as a failure, because the file
    // step has already failed the task.
    sessions().complete(started.transfer, nullptr);
    dispatcher().drainAll();
    auto calls = delegate_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_FALSE(calls.back().finished);
    EXPECT_EQ(calls.back().task, started.task);
  }
}

TEST_F(TransferEventsTest, AnErrorAtTheEndWinsOverAMovedFile) {
  auto started = start();
  platform_.log->clear();
  auto error = makeError(kURLErrorDomain, kURLErrorNetworkConnectionLost, "The network connection was lost.");
  // The file is stored without trouble first, so the failure checked below can come from nothing
  // but the error at the end.
  sessions().finishDownloading(started.transfer, "bytes");
  sessions().complete(started.transfer, error);
  dispatcher().drainAll();
  EXPECT_EQ(started.task->snapshot().status, DownloadStatus::failed);
  EXPECT_EQ(started.task->snapshot().reason.errorPayload(), error);  // the session's error, unchanged
  EXPECT_EQ(started.task->snapshot().reason.description(), "ERROR: The network connection was lost.");
  EXPECT_EQ(logLines().back(), "Download completed with error " + id(started) + " The network connection was lost.");
  auto calls = delegate_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].finished);
  EXPECT_TRUE(calls[0].onMainQueue);
}

// A cancel that comes while the file is being moved, or once it is moved and before the end is
// told, leaves no file in the documents directory: nobody would ever save or delete it.
TEST_F(TransferEventsTest, ACancelDuringOrAfterTheMoveLeavesNoFileBehind) {
  for (const bool duringMove : {true, false}) {
    SCOPED_TRACE(duringMove ? "during the move" : "after the move");
    auto faulty = std::make_shared<FaultyFileManager>(std::make_shared<LocalFileManager>(platform_.documentsDirectory));
    platform_.fileManager = faulty;
    platform_.install();
    auto started = start("clip.mp4");
    // The hook needs the task's id, so it is set after start(). It holds this round's variables by
    // reference and must therefore run before the round ends, which the drain below sees to.
    if (duringMove) faulty->afterPlace = [&] { manager_->cancelDownloadFileBy(started.task->id()); };
    sessions().succeed(started.transfer, "bytes");
    drainSession();
    if (!duringMove) {
      // Makes sure that the second round really cancels a completed task. If the task were still
      // running, the round would test a different case.
      ASSERT_EQ(started.task->snapshot().status, DownloadStatus::completed);
      manager_->cancelDownloadFileBy(started.task->id());
    }
    dispatcher().drainAll();
    EXPECT_EQ(started.task->snapshot().status, DownloadStatus::failed);
    // Until the end has been told, a cancel still overrides a completed status, and the reason
    // then says cancelled.
    EXPECT_EQ(started.task->snapshot().reason.kind(), DownloadReason::Kind::cancelled);
    EXPECT_FALSE(std::filesystem::exists(documentsFile("clip.mp4")));
    // A cancelled download is reported neither as finished nor as failed.
    EXPECT_THAT(delegate_->calls(), IsEmpty());
    EXPECT_THAT(manager_->getDownloads(), IsEmpty());
  }
}

// The cancelled download has left the registry, so a second download of its name finds only its
// file: that file must stay the cancelled download's to remove, never the second's.
TEST_F(TransferEventsTest, ACancelAfterPlacingRemovesOnlyTheFileItsOwnDownloadPlaced) {
  auto first = start("clip.mp4");
  auto second = start("clip.mp4");
  sessions().succeed(first.transfer, "first");
  drainSession();  // placed; its end waits on the main queue
  ASSERT_EQ(first.task->snapshot().status, DownloadStatus::completed);
  manager_->cancelDownloadFileBy(first.task->id());
  // Drains just the queue on which the cancel does its work. The first download's end stays on the
  // main queue, so its file is still there when the second one is placed.
  dispatcher().drain(dispatcher().globalQueue(QualityOfService::userInitiated));
  ASSERT_EQ(manager_->getDownloads(), std::vector<DownloadTaskRef>{second.task});

  sessions().succeed(second.transfer, "second");
  drainSession();  // placed before the first's end is told
  dispatcher().drainAll();
  ASSERT_EQ(second.task->snapshot().status, DownloadStatus::completed);
  ASSERT_TRUE(second.task->snapshot().location);
  // The test does not fix which name the second file gets, so it reads whatever path the snapshot
  // gives.
  EXPECT_EQ(contents(second.task->snapshot().location->path()), "second");
  std::vector<std::string> left;
  // Lists the whole directory: the first file must be gone, and the second must not have been
  // deleted in its place.
  for (const auto& entry : std::filesystem::directory_iterator(platform_.documentsDirectory)) {
    left.push_back(contents(entry.path()));
  }
  EXPECT_THAT(left, ElementsAre("second"));
  auto calls = delegate_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].finished);
  EXPECT_EQ(calls[0].task, second.task);
}

TEST_F(TransferEventsTest, AFolderOfTheNameIsKeptAndTheFileTakesAFreeVariantName) {
  // Writing a file two levels below makes \"clip.mp4\" itself a folder.
  write(documentsFile("clip.mp4") / "inner" / "kept.txt", "kept");
  write(documentsFile("clip (1).mp4"), "leftover");  // taken names are skipped
  auto started = start("clip.mp4");
  platform_.log->clear();
  sessions().succeed(started.transfer, "video");
  dispatcher().drainAll();
  // A leftover file of the requested name would be replaced, but a folder is not, since its
  // contents would be lost with it.
  EXPECT_EQ(contents(documentsFile("clip.mp4") / "inner" / "kept.txt"), "kept");
  EXPECT_EQ(contents(documentsFile("clip (1).mp4")), "leftover");
  EXPECT_EQ(contents(documentsFile("clip (2).mp4")), "video");
  EXPECT_EQ(started.task->snapshot().status, DownloadStatus::completed);
  EXPECT_EQ(started.task->snapshot().location->path(), documentsFile("clip (2).mp4").string());
  // Just these two lines matter here, in either order. The \"File exists\" line is logged for a
  // folder as well.
  EXPECT_THAT(logLines(), ::testing::IsSupersetOf({"File exists at: " + documentsFile("clip.mp4").string(),
                                                   "Download finished for url " + temporaryPath(started) +
                                                       " moving to " + documentsURL("clip (2).mp4")}));
  auto calls = delegate_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].finished);
  EXPECT_EQ(calls[0].location, started.task->snapshot().location);
}

// The longest name a file system takes, twice: the second's variant is shortened to fit.
TEST_F(TransferEventsTest, ASecondDownloadOfALongestNameTakesAShortenedVariant) {
  std::string stem;
  for (int i = 0; i < 125; ++i) stem += "\xC3\xA9";  // two bytes each
  const std::string name = stem + "x.mp4";
  // 125 characters of two bytes make 250, and \"x.mp4\" adds 5. The limit counts bytes, not
  // characters.
  ASSERT_EQ(name.size(), 255u);
  auto first = start(name);
  auto second = start(name);
  sessions().succeed(first.transfer, "first");
  sessions().succeed(second.transfer, "second");
  dispatcher().drainAll();

  ASSERT_EQ(second.task->snapshot().status, DownloadStatus::completed) << second.task->snapshot().reason.description();
  const std::string variant = std::filesystem::path(second.task->snapshot().location->path()).filename().string();
  // The ending \" (1).mp4\" takes 8 of the 255 bytes and leaves 247 for the stem. A cut there
  // would split a two-byte character, so the stem stops at 246 bytes, which is 123 whole
  // characters, and the name comes to 254 bytes.
  EXPECT_EQ(variant, stem.substr(0, 246) + " (1).mp4");
  EXPECT_EQ(contents(documentsFile(name)), "first");
  EXPECT_EQ(contents(documentsFile(variant)), "second");
  auto calls = delegate_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].finished && calls[1].finished);
}

TEST_F(TransferEventsTest, TheNotificationLooksForTheDelegateWhenItRuns) {
  auto started = start();
  sessions().succeed(started.transfer, "bytes");
  drainSession();
  // The notification is already waiting on the main queue. It must look up the delegate when it
  // runs, because one stored at queueing time would still be called.
  manager_->removeDelegate(started.task->id());
  dispatcher().drainAll();
  EXPECT_THAT(delegate_->calls(), IsEmpty());
}

}  // namespace
}  // namespace nuvrel

namespace nuvrel {
namespace {

// A host may put its platform away while a transfer is still under way: the end still reaches
// the delegate through the queues the manager was made with.
TEST(TransferEventsAfterTeardownTest, AnEndAfterThePlatformWasReplacedIsStillReported) {
  // Made by hand and not through EngineTest, because this test takes the platform down and puts it
  // back itself.
  FakePlatform platform;
  auto delegate = std::make_shared<RecordingManagerDelegate>();
  auto manager = std::make_shared<DownloadManager>();
  auto task = manager->startDownloadFileBy("http://127.0.0.1:8/a.mp4", "Album", "a.mp4", delegate);
  ASSERT_TRUE(task);
  auto transfer = platform.sessions->lastTask();
  {
    // Keeps the platform that was taken down, so that it can be restored at the end of the block.
    auto running = Platform::shutdown();
    platform.sessions->complete(transfer, makeError(kURLErrorDomain, kURLErrorNetworkConnectionLost, "lost"));
    // The end is handled here while no platform is installed, so the manager must get by with the
    // queues it already holds.
    platform.dispatcher->drain(platform.dispatcher->queueWithLabel(std::string(FakePlatform::kBundleIdentifier) +
                                                                   ".downloads.delegateQueue"));
    Platform::restore(std::move(running));
  }
  // The main queue runs after the restore because the recording delegate asks Platform::current()
  // for that queue on each call.
  platform.dispatcher->drainAll();
  EXPECT_EQ(task->snapshot().status, DownloadStatus::failed);
  ASSERT_EQ(delegate->calls().size(), 1u);
  EXPECT_FALSE(delegate->calls()[0].finished);
  manager->cancelAll();
}

}  // namespace
}  // namespace nuvrel
