// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "PluginFixture.h"
#include "media/PhotoLibraryError.h"
#include "platform/ForwardingFileManager.h"

namespace nuvrel {
namespace {

// The real file manager, except that removals fail.
class UndeletingFileManager : public ForwardingFileManager {
 public:
  using ForwardingFileManager::ForwardingFileManager;
  // Touches nothing on disk. The message repeats the path, which the test of a failed deletion
  // expects to find in the log.
  ErrorRef removeItem(const URL& url) override {
    return makeError(kFileErrorDomain, 1, "Operation not permitted: " + url.path());
  }
  // Sends the second way of removing a file through the first, so that both fail alike and no path
  // of the plugin can delete the file.
  ErrorRef removePlacedItem(const FileClaim& claim) override { return removeItem(claim.url()); }
};

// Runs downloads to their end and checks the three traces they leave: the event on the bridge, the
// lines in the log and the contents of the library and the disk.
class CompletionTest : public PluginTest {
 protected:
  // Starts a download and lets the session deliver `bytes` for it; yields its id.
  int64_t finishDownload(const std::string& filename = "clip.mp4", const std::string& bytes = "video bytes") {
    auto answer = startDownload(filename);
    // A gtest `ASSERT_` needs a function that returns void, so this can only note the failure and
    // go on.
    EXPECT_TRUE(answer->resolved()) << answer->rejection();
    // This must follow the start directly: `lastTask()` means the newest transfer, and another
    // start in between would make it a different download's.
    fake.sessions->succeed(fake.sessions->lastTask(), bytes);
    drain();
    return answer->data().value("id", int64_t{0});
  }

  std::filesystem::path documentsFile(const std::string& name) { return fake.documentsDirectory / name; }

  JSON onlyCompletion() {
    auto events = bridge->events("downloadComplete");
    EXPECT_EQ(events.size(), 1u);
    // The expectation above does not stop the function, and `back()` on an empty vector is
    // undefined, so no event yields a null JSON.
    return events.empty() ? JSON() : events.back().data;
  }

  // "Remove finished download", then the count, after the event; the task leaves the registry.
  void expectRemovalAfterTheEvent(int64_t id, size_t stillRunning) {
    auto lines = logLines();
    auto remove = std::find(lines.begin(), lines.end(), "Remove finished download");
    // A failed `ASSERT_` leaves only this helper, not the calling test. Both checks are needed
    // before `remove + 1` is dereferenced.
    ASSERT_NE(remove, lines.end());
    ASSERT_NE(remove + 1, lines.end());
    EXPECT_EQ(*(remove + 1), "Checking if all downloads finished: " + std::to_string(stillRunning));
    // `logLinesBefore` is the number of lines logged when the event was told. If the removal line
    // has index 4, an event told before it saw at most 4 lines, while one told after it would have
    // seen at least 5.
    EXPECT_LE(bridge->events("downloadComplete").back().logLinesBefore, static_cast<size_t>(remove - lines.begin()));
    EXPECT_EQ(registered(id), nullptr);
  }
};

TEST_F(CompletionTest, SavesIntoTheAlbumDeletesTheFileAndReports) {
  const int64_t id = finishDownload();
  EXPECT_EQ(onlyCompletion(), (JSON{{"status", "STATUS_SUCCESSFUL"}, {"reason", "NONE"}, {"filename", "clip.mp4"},
                                    {"id", id}}));
  // The copy in the documents directory goes once the library holds the video; the failing cases
  // below keep it.
  EXPECT_FALSE(std::filesystem::exists(documentsFile("clip.mp4")));
  auto album = library->album("Trips");
  ASSERT_TRUE(album);
  ASSERT_EQ(album->assetIdentifiers.size(), 1u);
  ASSERT_EQ(library->assets().size(), 1u);
  EXPECT_EQ(library->assets()[0].contents, "video bytes");
  expectRemovalAfterTheEvent(id, 0);
}

// Records the assets it is told of, with the completion events told by then.
class RecordingThumbnailer : public Thumbnailer {
 public:
  explicit RecordingThumbnailer(std::shared_ptr<RecordingBridge> bridge) : bridge_(std::move(bridge)) {}
  void assetSaved(const std::string& localIdentifier) override {
    // The number of events is taken at the moment of the call. Counted later, it could not show
    // which came first.
    calls.push_back({localIdentifier, bridge_->events("downloadComplete").size()});
  }
  struct Call {
    std::string asset;
    size_t endsToldBefore;
  };
  std::vector<Call> calls;

 private:
  std::shared_ptr<RecordingBridge> bridge_;
};

TEST_F(CompletionTest, TheThumbnailerHearsOfASavedAssetOnlyAfterItsEndWasTold) {
  auto thumbnailer = std::make_shared<RecordingThumbnailer>(bridge);
  fake.thumbnailer = thumbnailer;
  // Installed again because a part of the fake platform was replaced after the fixture had set it
  // up.
  fake.install();
  finishDownload("first.mp4");
  ASSERT_EQ(thumbnailer->calls.size(), 1u);
  ASSERT_EQ(library->assets().size(), 1u);
  EXPECT_EQ(thumbnailer->calls[0].asset, library->assets()[0].localIdentifier);
  // The count is 1 rather than 0, so the completion event was already out when the thumbnailer was
  // called.
  EXPECT_EQ(thumbnailer->calls[0].endsToldBefore, 1u);

  // A save that fails makes no thumbnail.
  library->setGivesCreationRequest(false);
  finishDownload("second.mp4");
  // The second end is still told, as a failure, while the thumbnailer's count stays at 1.
  EXPECT_EQ(bridge->events("downloadComplete").size(), 2u);
  EXPECT_EQ(thumbnailer->calls.size(), 1u);
}

// Downloads that end together are saved as one group: each asset still reaches the thumbnailer
// once, after its own end was told.
TEST_F(CompletionTest, TheThumbnailerHearsOfEachAssetOfAGroupAfterItsOwnEnd) {
  auto thumbnailer = std::make_shared<RecordingThumbnailer>(bridge);
  fake.thumbnailer = thumbnailer;
  fake.install();
  startDownload("first.mp4");
  // Kept now, because `lastTask()` gives the second transfer after the next start.
  auto firstTask = fake.sessions->lastTask();
  startDownload("second.mp4");
  // Both transfers succeed before anything is drained, so their ends wait together and can be
  // saved as a group.
  fake.sessions->succeed(firstTask, "first");
  fake.sessions->succeed(fake.sessions->lastTask(), "second");
  drain();
  ASSERT_EQ(library->assets().size(), 2u);
  ASSERT_EQ(thumbnailer->calls.size(), 2u);
  std::vector<std::string> saved;
  for (const auto& asset : library->assets()) saved.push_back(asset.localIdentifier);
  for (size_t i = 0; i < 2; ++i) {
    // The order of the assets within the group is left open, so only membership is checked; the
    // last check rules out the same asset twice.
    EXPECT_NE(std::find(saved.begin(), saved.end(), thumbnailer->calls[i].asset), saved.end());
    // The first call must see 1 event and the second 2. If both ends were told before both calls,
    // the first would see 2 and fail here.
    EXPECT_EQ(thumbnailer->calls[i].endsToldBefore, i + 1);
  }
  EXPECT_NE(thumbnailer->calls[0].asset, thumbnailer->calls[1].asset);
}

TEST_F(CompletionTest, CountsTheDownloadsStillRunning) {
  // This transfer is never finished, so one download is still running when the other is removed.
  startDownload("other.mp4");
  const int64_t id = finishDownload();
  expectRemovalAfterTheEvent(id, 1);
}

TEST_F(CompletionTest, AFailedSaveKeepsTheFileAndHidesTheSaversReason) {
  library->setGivesAlbumPlaceholder(false);
  const int64_t id = finishDownload();
  // The expected text is taken from the error type itself, so the test does not depend on the
  // wording of the description.
  const std::string generic = PhotoLibraryError("Failed to create album").localizedDescription();
  // A failure's event has no "filename" key, unlike that of a success.
  EXPECT_EQ(onlyCompletion(), (JSON{{"status", "STATUS_FAILED"}, {"reason", "ERROR: " + generic}, {"id", id}}));
  EXPECT_TRUE(std::filesystem::exists(documentsFile("clip.mp4")));
  EXPECT_EQ(library->assets().size(), 1u);  // made, but in no album
  expectRemovalAfterTheEvent(id, 0);
}

TEST_F(CompletionTest, AVideoLeftInNoAlbumIsAFailureAndKeepsTheFile) {
  library->setGivesAlbumChangeRequest(false);  // the album went away after it was found
  const int64_t id = finishDownload();
  const std::string generic = PhotoLibraryError("No change request for album").localizedDescription();
  EXPECT_EQ(onlyCompletion(), (JSON{{"status", "STATUS_FAILED"}, {"reason", "ERROR: " + generic}, {"id", id}}));
  EXPECT_TRUE(std::filesystem::exists(documentsFile("clip.mp4")));
  // The album exists but stays empty, so finding the album is not enough for the save to count as
  // a success.
  ASSERT_TRUE(library->album("Trips"));
  EXPECT_TRUE(library->album("Trips")->assetIdentifiers.empty());
  expectRemovalAfterTheEvent(id, 0);
}

TEST_F(CompletionTest, AVideoWaitingUnderANumberedNameRecordsTheScriptsName) {
  startDownload("clip.mp4");
  auto firstTask = fake.sessions->lastTask();
  startDownload("clip.mp4");
  // Both files arrive before a save can run, so "clip.mp4" is still taken when the second one
  // lands and that one waits as "clip (1).mp4".
  fake.sessions->succeed(firstTask, "first");
  fake.sessions->succeed(fake.sessions->lastTask(), "second");
  drain();
  // Built through `URL`, so that the space in the name is written the same way as in the logged
  // address.
  const std::string variant = URL::fileURL(documentsFile("clip (1).mp4").string()).absoluteString();
  const auto lines = logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.ends_with("moving to " + variant); }));
  ASSERT_EQ(library->assets().size(), 2u);
  for (const auto& asset : library->assets()) {
    SCOPED_TRACE(asset.contents);
    // The number serves only to keep the waiting files apart; the library gets the name the script
    // asked for, for both videos.
    EXPECT_EQ(asset.fileName, "clip.mp4");
  }
  EXPECT_FALSE(std::filesystem::exists(documentsFile("clip (1).mp4")));
}

TEST_F(CompletionTest, ALibraryErrorIsShownWithItsDescription) {
  library->failChangeBlock(0, makeError(kPhotosErrorDomain, 7, "The library is busy."));
  const int64_t id = finishDownload();
  // The text of the library's error reaches the script unchanged after "ERROR: ".
  EXPECT_EQ(onlyCompletion(),
            (JSON{{"status", "STATUS_FAILED"}, {"reason", "ERROR: The library is busy."}, {"id", id}}));
  EXPECT_TRUE(std::filesystem::exists(documentsFile("clip.mp4")));
  expectRemovalAfterTheEvent(id, 0);
}

// The video is in its album: a script told "failed" would save it a second time.
TEST_F(CompletionTest, AFailedDeletionIsLoggedAndTheSavedVideoReportedSuccessful) {
  // The current manager is wrapped, not replaced, so moving the file into place still works and
  // only its removal fails.
  fake.fileManager = std::make_shared<UndeletingFileManager>(fake.fileManager);
  fake.install();
  const int64_t id = finishDownload();
  const std::string path = documentsFile("clip.mp4").string();
  EXPECT_EQ(onlyCompletion(), (JSON{{"status", "STATUS_SUCCESSFUL"}, {"reason", "NONE"}, {"filename", "clip.mp4"},
                                    {"id", id}}));
  auto lines = logLines();
  // The path appears twice: once from the log line itself and once from the message of the error.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Could not remove " + path + ": Operation not permitted: " + path),
            lines.end());
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(library->album("Trips"));
  EXPECT_EQ(library->album("Trips")->assetIdentifiers.size(), 1u);
  expectRemovalAfterTheEvent(id, 0);
}

TEST_F(CompletionTest, AFailedTransferIsReportedAndStaysRegistered) {
  auto answer = startDownload();
  const int64_t id = answer->data()["id"];
  fake.sessions->complete(fake.sessions->lastTask(), makeError(kURLErrorDomain, kURLErrorTimedOut, "timed out"));
  drain();
  auto events = bridge->events("downloadComplete");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, (JSON{{"status", "STATUS_FAILED"}, {"reason", "ERROR: timed out"}, {"id", id}}));

  auto lines = logLines();
  auto failed = std::find(lines.begin(), lines.end(), "Download did failed");
  ASSERT_NE(failed, lines.end());
  // The opposite order to a finished download: the failure is logged first. With that line at
  // index 3, the event must have seen at least 4 lines.
  EXPECT_GT(events[0].logLinesBefore, static_cast<size_t>(failed - lines.begin()));
  // No removal follows a failed transfer, so the task can still be looked up and listed.
  EXPECT_NE(registered(id), nullptr);
  EXPECT_TRUE(library->assets().empty());
}

TEST_F(CompletionTest, TheEndOfADownloadToldOffTheMainQueueAborts) {
  // The "threadsafe" style runs the test binary anew for the child process instead of only
  // forking, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto task = std::make_shared<DownloadTask>(5, "http://127.0.0.1:9/x", "Trips", "x.mp4");
  // Called straight from the test's thread, which is not the main queue. The second argument is a
  // regular expression matched against what the dying process writes to stderr.
  EXPECT_DEATH(plugin->downloadDidFailed(task),
               "Nuvrel::downloadDidFailed must run on queue \"org.nuvrel.tests.main\"");
  EXPECT_DEATH(plugin->downloadDidFinish(task, URL::fileURL((fake.root / "x.mp4").string())),
               "Nuvrel::downloadDidFinish must run on queue \"org.nuvrel.tests.main\"");
}

TEST_F(CompletionTest, AShortSnapshotOfATaskWithoutFileNameHasNoFileNameKey) {
  // Only a task made outside saveVideo can lack a file name.
  std::ofstream(fake.root / "loose.mp4") << "video";
  auto task = std::make_shared<DownloadTask>(5, "http://127.0.0.1:9/x", "Trips", std::nullopt);
  task->update([&](DownloadTask::Fields& fields) { fields.location = URL::fileURL((fake.root / "loose.mp4").string()); });
  task->update([&](DownloadTask::Fields& fields) { fields.status = DownloadStatus::completed; });
  // `downloadDidFinish` aborts off the main queue, so the call is made there; `sync` returns only
  // when it is done. The location was set above, so dereferencing it is valid.
  fake.dispatcher->mainQueue()->sync([&] { plugin->downloadDidFinish(task, *task->snapshot().location); });
  // The key is left out altogether, not sent as null.
  EXPECT_EQ(onlyCompletion(), (JSON{{"status", "STATUS_SUCCESSFUL"}, {"reason", "NONE"}, {"id", 5}}));
  EXPECT_FALSE(std::filesystem::exists(fake.root / "loose.mp4"));
}

}  // namespace
}  // namespace nuvrel
