// recoverDownloads as a script calls it: when it asks for access to the photo library, and what a
// refusal leaves in the journal.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "PluginFixture.h"
#include "fakes/RecordingJournal.h"

namespace nuvrel {
namespace {

using S = PhotoAuthorizationStatus;
using Stage = DownloadJournalEntry::Stage;

constexpr int64_t kId = 1700000000;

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
  RecoverDownloadsTest() { useFreshJournal(); }

  // A new journal, and a plugin that has not touched any.
  void useFreshJournal() {
    if (plugin) plugin->downloadManager()->cancelAll();
    journal = std::make_shared<RecordingJournal>();
    fake.journal = journal;
    fake.install();
    plugin = std::make_shared<Nuvrel>(bridge, "Nuvrel", "Nuvrel");
  }

  // Calls recoverDownloads and runs what its answer waits for (an asked user's answer).
  std::shared_ptr<RecordedCall> recover() {
    auto answer = invoke("recoverDownloads");
    library->waitForRequestHandlers();
    fake.dispatcher->drainMain();
    return answer;
  }

  bool journalCalled(const std::string& call) const {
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
    useFreshJournal();
    if (c.journal == Journal::heldElsewhere) journal->leave(entryOf(kId), /*heldElsewhere=*/true);
    if (c.journal == Journal::noHttpUrl) journal->leave(entryOf(kId, "ftp://127.0.0.1/clip.mp4"));
    if (c.journal == Journal::unfinished) journal->leave(entryOf(kId));
    library->setAuthorizationStatus(c.status);
    library->setRequestAnswer(c.answer);
    const int requestsBefore = library->requestCount();
    const size_t transfersBefore = fake.sessions->tasks().size();

    auto answer = recover();
    EXPECT_EQ(library->requestCount() - requestsBefore, c.asks ? 1 : 0);
    switch (c.outcome) {
      case Outcome::nothing:
        EXPECT_TRUE(answer->resolved()) << answer->rejection();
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
    EXPECT_EQ(fake.sessions->tasks().size(), transfersBefore + (c.outcome == Outcome::taken ? 1 : 0));
    if (c.journal == Journal::noHttpUrl) {
      EXPECT_TRUE(journal->entries().empty()) << "dropped, as nothing could download it";
    }
    if (c.outcome != Outcome::refused) continue;

    // A refusal leaves the download in the journal for whoever is allowed later.
    EXPECT_TRUE(journalCalled("letGo " + std::to_string(kId)));
    EXPECT_EQ(journal->entries().count(kId), 1u);
    library->setAuthorizationStatus(S::authorized);
    auto again = recover();
    EXPECT_TRUE(again->data().contains(std::to_string(kId))) << again->rejection();
  }
}

}  // namespace
}  // namespace nuvrel
