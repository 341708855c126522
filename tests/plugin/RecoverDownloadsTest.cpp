// SPDX-License-Identifier: MIT
// recoverDownloads as a script calls it: when it asks for access to the photo library, what a
// refusal leaves in the journal, and the figures of the downloads it takes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "PluginFixture.h"
#include "fakes/RecordingJournal.h"

namespace nuvrel {
namespace {

using S = PhotoAuthorizationStatus;
using Stage = DownloadJournalEntry::Stage;

// Leaves entries in a recording journal, has a new plugin recover them, and compares the answer
// with the library's request count, the session's transfers and what the journal still holds. The
// first test walks a table of journal contents against permission states; the second compares byte
// figures in the answer and in the first progress event. The order of setup matters: the journal
// is put into the fake platform and installed before the plugin that will use it is made. This id
// is the base from which the entries of both tests are numbered.
constexpr int64_t kId = 1700000000;

// Leaves the stage and the body figures at their defaults; tests that need a partial or finished
// download set them afterwards. The id goes into the file name, as in "clip1700000000.mp4".
DownloadJournalEntry entryOf(int64_t id, const std::string& url = "http://127.0.0.1:9/clip.mp4") {
  DownloadJournalEntry entry;
  entry.id = id;
  entry.url = url;
  entry.album = "Trips";
  entry.filename = "clip" + std::to_string(id) + ".mp4";
  return entry;
}

class RecoverDownloadsTest : public PluginTest {
 protected:
  // The base constructor has already made a plugin on the default fakes; this replaces it with one
  // made after the journal is in place.
  RecoverDownloadsTest() { useFreshJournal(); }

  // A new journal, and a plugin that has not touched any.
  void useFreshJournal() {
    // Cancels before the old plugin is replaced, since registered delegates would otherwise keep
    // it alive.
    if (plugin) plugin->downloadManager()->cancelAll();
    journal = std::make_shared<RecordingJournal>();
    fake.journal = journal;
    fake.install();
    plugin = std::make_shared<Nuvrel>(bridge, "Nuvrel", "Nuvrel");
  }

  // Calls recoverDownloads and runs what its answer waits for (an asked user's answer).
  std::shared_ptr<RecordedCall> recover() {
    auto answer = invoke("recoverDownloads");
    // The order counts: the request handler must have answered before the main queue is drained,
    // or its continuation would be left waiting and the answer unsettled. Without a request, the
    // call has nothing to wait for.
    library->waitForRequestHandlers();
    // Runs the main queue alone; a test that wants the progress report has to call drain()
    // afterwards.
    fake.dispatcher->drainMain();
    return answer;
  }

  // Looks for the exact recorded text, such as "letGo 1700000000".
  bool journalCalled(const std::string& call) const {
    // Kept in a local so that begin and end belong to the same container.
    const auto calls = journal->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  std::shared_ptr<RecordingJournal> journal;
};

TEST_F(RecoverDownloadsTest, AsksForAccessOnlyWhenThereIsSomethingToTakeBack) {
  enum class Journal { empty, heldElsewhere, noHttpUrl, unfinished };
  enum class Outcome { nothing, taken, refused };
  struct Case {
    const char* name;
    Journal journal;
    S status;
    S answer;  // to a request, when one is made
    bool asks;
    Outcome outcome;
  };
  // In the two unfinished rows that must not ask, the prepared answer is the opposite of the
  // current status. A needless request would then turn the outcome around as well as raise the
  // count.
  const Case cases[] = {
      {"empty journal, not yet asked", Journal::empty, S::notDetermined, S::authorized, false, Outcome::nothing},
      {"empty journal, refused before", Journal::empty, S::denied, S::authorized, false, Outcome::nothing},
      {"another process's download", Journal::heldElsewhere, S::notDetermined, S::authorized, false, Outcome::nothing},
      {"an entry of no http URL", Journal::noHttpUrl, S::notDetermined, S::authorized, false, Outcome::nothing},
      {"unfinished, allowed before", Journal::unfinished, S::authorized, S::denied, false, Outcome::taken},
      {"unfinished, asked: allowed", Journal::unfinished, S::notDetermined, S::authorized, true, Outcome::taken},
      {"unfinished, asked: refused", Journal::unfinished, S::notDetermined, S::denied, true, Outcome::refused},
      {"unfinished, refused before", Journal::unfinished, S::denied, S::authorized, false, Outcome::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row its own journal and plugin, so entries of an earlier row cannot be taken back
    // in a later one.
    useFreshJournal();
    if (c.journal == Journal::heldElsewhere) journal->leave(entryOf(kId), /*heldElsewhere=*/true);
    if (c.journal == Journal::noHttpUrl) journal->leave(entryOf(kId, "ftp://127.0.0.1/clip.mp4"));
    if (c.journal == Journal::unfinished) journal->leave(entryOf(kId));
    library->setAuthorizationStatus(c.status);
    library->setRequestAnswer(c.answer);
    // The library serves all rows and its count runs on, so the row is judged by the difference.
    const int requestsBefore = library->requestCount();
    const size_t transfersBefore = fake.sessions->tasks().size();

    auto answer = recover();
    EXPECT_EQ(library->requestCount() - requestsBefore, c.asks ? 1 : 0);
    switch (c.outcome) {
      case Outcome::nothing:
        EXPECT_TRUE(answer->resolved()) << answer->rejection();
        // Having nothing to recover is a success with an empty object, even when access was
        // refused before.
        EXPECT_EQ(answer->data(), JSON::object());
        break;
      case Outcome::taken:
        EXPECT_TRUE(answer->resolved()) << answer->rejection();
        EXPECT_TRUE(answer->data().contains(std::to_string(kId))) << answer->data().dump();
        break;
      case Outcome::refused:
        EXPECT_EQ(answer->rejection(), "PERMISSION_DENIED: Access to photos not allowed by user");
        break;
    }
    // A refusal must not have started a transfer, and a recovery starts exactly one for the single
    // entry.
    EXPECT_EQ(fake.sessions->tasks().size(), transfersBefore + (c.outcome == Outcome::taken ? 1 : 0));
    if (c.journal == Journal::noHttpUrl) {
      EXPECT_TRUE(journal->entries().empty()) << "dropped, as nothing could download it";
    }
    // The rest concerns refused rows: the same plugin and journal try again after access is
    // granted, so the refusal must not leave anything behind that blocks a second attempt.
    if (c.outcome != Outcome::refused) continue;

    // A refusal leaves the download in the journal for whoever is allowed later.
    EXPECT_TRUE(journalCalled("letGo " + std::to_string(kId)));
    EXPECT_EQ(journal->entries().count(kId), 1u);
    library->setAuthorizationStatus(S::authorized);
    auto again = recover();
    EXPECT_TRUE(again->data().contains(std::to_string(kId))) << again->rejection();
  }
}

// Taken back, a download shows what it holds already: what its partial body holds, or the whole
// finished file, of the total when it is known (else -1), in the answer and in the first
// progress report.
TEST_F(RecoverDownloadsTest, TakenBackDownloadsShowTheBytesTheyHold) {
  // The test itself writes no body file: the 606208 bytes expected below are the entry's
  // bytesOnDisk.
  DownloadJournalEntry partial = entryOf(kId + 1);
  partial.body.bodyPath = (fake.transferDirectory / "partial.body").string();
  partial.body.bytesOnDisk = 606208;
  partial.body.expectedBytes = 1048576;
  partial.body.entityTag = "\"v1\"";
  // Copied from partial, so it holds the same 606208 bytes; it needs its own id and body path to
  // count as another download.
  DownloadJournalEntry sizeUnknown = partial;
  sizeUnknown.id = kId + 2;
  sizeUnknown.body.bodyPath = (fake.transferDirectory / "unknown.body").string();
  sizeUnknown.body.expectedBytes = kTransferSizeUnknown;
  DownloadJournalEntry notBegun = entryOf(kId + 3);
  DownloadJournalEntry finished = entryOf(kId + 4);
  finished.stage = Stage::finished;
  // Without the folder, the stream below would fail to open without a word and there would be no
  // finished file to measure.
  std::filesystem::create_directories(fake.documentsDirectory);
  finished.finishedPath = (fake.documentsDirectory / finished.filename).string();
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // recovery. It is 11 characters long, which gives the 11 of 11 expected below; the entry itself
  // is given no size.
  std::ofstream(finished.finishedPath) << "eleven byte";
  for (const auto& entry : {partial, sizeUnknown, notBegun, finished}) journal->leave(entry);

  struct Shown {
    int64_t id;
    int64_t bytes;
    int64_t total;
    bool running;  // in the progress report
  };
  // The finished download belongs in the answer but not in the progress event, which covers active
  // downloads.
  const Shown expected[] = {
      {partial.id, 606208, 1048576, true},
      {sizeUnknown.id, 606208, -1, true},
      {notBegun.id, 0, -1, true},
      {finished.id, 11, 11, false},
  };
  auto answer = recover();
  ASSERT_TRUE(answer->resolved()) << answer->rejection();
  // Lets the first progress pass run, which recover() leaves queued.
  drain();
  const auto reports = bridge->events("downloadProgress");
  ASSERT_FALSE(reports.empty());
  // The first report is used because no data has been delivered yet, so its figures can only be
  // those taken over from the journal.
  const JSON& firstReport = reports.front().data;
  for (const auto& shown : expected) {
    SCOPED_TRACE(shown.id);
    const std::string key = std::to_string(shown.id);
    ASSERT_TRUE(answer->data().contains(key)) << answer->data().dump();
    EXPECT_EQ(answer->data()[key]["bytesDownloaded"], shown.bytes);
    EXPECT_EQ(answer->data()[key]["totalBytes"], shown.total);
    // Presence is asserted before the lookups below: firstReport is const, so indexing cannot add
    // a missing key.
    ASSERT_EQ(firstReport.contains(key), shown.running) << firstReport.dump();
    if (!shown.running) continue;
    EXPECT_EQ(firstReport[key]["bytesDownloaded"], shown.bytes);
    EXPECT_EQ(firstReport[key]["totalBytes"], shown.total);
  }
}

}  // namespace
}  // namespace nuvrel
