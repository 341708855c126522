// The journal as one log per process: what a later object, or another process, takes back from
// what an object wrote, crashed, tore or compacted, and the folder form the current release
// leaves.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "platform/fs/FolderDownloadJournal.h"
#include "platform/fs/LogDownloadJournal.h"
#include "support/TemporaryDirectory.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;
using Stage = DownloadJournalEntry::Stage;

// The clock is fixed at `now`. Tests about age or about which write came last pass other times
// instead of waiting.
LogDownloadJournal::Options optionsIn(const TemporaryDirectory& dir, int64_t now = 1000) {
  LogDownloadJournal::Options options;
  options.dataFolder = dir.path();
  options.unixSeconds = [now] { return now; };
  return options;
}

fs::path journalFolder(const TemporaryDirectory& dir) { return dir.path() / FolderDownloadJournal::kFolderName; }

// URL and filename follow from the id, so a test can rebuild what it expects from an entry's id
// alone: 7 gives "7.mp4".
DownloadJournalEntry entryOf(int64_t id, const std::string& body = "") {
  DownloadJournalEntry entry;
  entry.id = id;
  entry.url = "http://127.0.0.1:8/" + std::to_string(id) + ".mp4";
  entry.album = "Album";
  entry.filename = std::to_string(id) + ".mp4";
  entry.body.bodyPath = body;
  return entry;
}

std::vector<int64_t> idsOf(const std::vector<DownloadJournalEntry>& entries) {
  std::vector<int64_t> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  return ids;
}

// Full paths of the logs alone; whatever else lies in the journal's folder is left out, so tests
// that care about it list the folder as well.
std::vector<fs::path> logsIn(const TemporaryDirectory& dir) {
  std::vector<fs::path> logs;
  for (const auto& name : dir.entries(journalFolder(dir))) {
    if (fs::path(name).extension() == LogDownloadJournal::kLogSuffix) logs.push_back(journalFolder(dir) / name);
  }
  return logs;
}

// Binary, because a log is compared and damaged byte by byte and may hold zero bytes.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary that is closed at the end of the statement, so the file is complete
// when this returns. Old content is replaced.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(LogDownloadJournalTest, WhatAnObjectLeavesIsTakenBackByALaterOneAndEveryDropLeavesNoFile) {
  struct Flow {
    const char* name;
    std::function<void(LogDownloadJournal&)> run;
    std::vector<int64_t> takenBack;
    // The flushes `run` costs, where it matters: a drop that must outlive a power cut waits for
    // one; a settled one, even the one that takes the log away, for none.
    std::optional<int64_t> flushes = std::nullopt;
  };
  // Each flow starts with entry 7 recorded twice, the second time at stage `saving`. The ids to be
  // taken back are listed in ascending order, which the check of `highestId` relies on.
  const std::vector<Flow> flows = {
      {"removed", [](LogDownloadJournal& journal) { journal.remove(7); }, {}, 1},
      {"removed once settled", [](LogDownloadJournal& journal) { journal.removeSettled(7); }, {}, 0},
      {"let go", [](LogDownloadJournal& journal) { journal.letGo(7); }, {7}},
      {"still held at the end", [](LogDownloadJournal&) {}, {7}},
      {"one of two removed",
       [](LogDownloadJournal& journal) {
         journal.record(entryOf(8));
         journal.remove(7);
       },
       {8}},
      {"removed, then recorded again",
       [](LogDownloadJournal& journal) {
         journal.remove(7);
         auto again = entryOf(7);
         again.stage = Stage::saving;
         again.finishedPath = "/d/7.mp4";
         again.assetIdentifier = "A/L0/001";
         journal.record(again);
       },
       {7}},
  };
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    TemporaryDirectory dir;
    {
      LogDownloadJournal journal(optionsIn(dir));
      auto entry = entryOf(7);
      journal.record(entry);
      entry.stage = Stage::saving;
      entry.finishedPath = "/d/7.mp4";
      entry.assetIdentifier = "A/L0/001";
      journal.record(entry);
      // Read after the two records, so that the difference counts only the flushes of the flow
      // itself.
      const int64_t before = journal.flushes();
      flow.run(journal);
      if (flow.flushes) {
        EXPECT_EQ(journal.flushes() - before, *flow.flushes);
      }
    }
    if (flow.takenBack.empty()) {
      EXPECT_TRUE(dir.entries(journalFolder(dir)).empty());
    }
    {
      LogDownloadJournal later(optionsIn(dir));
      // Asked before anything is taken: ids that lie unheld on the disk count already. With
      // nothing left there is no highest id at all.
      EXPECT_EQ(later.highestId(), flow.takenBack.empty() ? std::nullopt : std::optional(flow.takenBack.back()));
      auto taken = later.takeUnheld();
      ASSERT_EQ(idsOf(taken), flow.takenBack);
      for (const auto& entry : taken) {
        EXPECT_EQ(entry.url, entryOf(entry.id).url);
        // Entry 8 was recorded once with its defaults, so the fields of the second write apply to
        // 7 alone.
        if (entry.id != 7) continue;
        EXPECT_EQ(entry.stage, Stage::saving);
        EXPECT_EQ(entry.finishedPath, "/d/7.mp4");
        EXPECT_EQ(entry.assetIdentifier, "A/L0/001");
      }
      if (!taken.empty()) {
        EXPECT_EQ(logsIn(dir), std::vector<fs::path>{later.logPath()}) << "moved into the taker's log alone";
        EXPECT_EQ(dir.entries(journalFolder(dir)).size(), 1u) << "no folder-form entry is left";
      }
      EXPECT_TRUE(later.takeUnheld().empty()) << "nothing is taken twice";
      // Dropping what was taken must also take the log away, so that every flow ends with an empty
      // folder.
      for (const auto& entry : taken) later.remove(entry.id);
    }
    EXPECT_TRUE(dir.entries(journalFolder(dir)).empty());
  }
}

// Runs `child` in a forked process that tells it is done through a pipe, then either ends at
// once without any clean-up (`stayAlive` false) or waits to be killed.
pid_t inAnotherProcess(const std::function<void()>& child, bool stayAlive) {
  int done[2];
  if (::pipe(done) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[0]);
    child();
    const char byte = 'y';
    // Written only once `child` has returned, so the parent's read doubles as a wait for the
    // records to be made.
    if (::write(done[1], &byte, 1) != 1) ::_exit(1);
    if (!stayAlive) ::_exit(0);
    // `pause` returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  ::close(done[1]);
  char byte = 0;
  // The parent has closed its own writing end by now. If the child dies early the pipe then has no
  // writer left and the read returns 0 instead of blocking for good.
  const bool told = pid > 0 && ::read(done[0], &byte, 1) == 1;
  ::close(done[0]);
  if (!told) return -1;
  // Waiting here means the child is gone, not merely finished writing, when the caller goes on. A
  // child that stays alive is the caller's to kill and reap.
  if (!stayAlive) ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(LogDownloadJournalTest, AnotherProcessesEntriesAreTakenBackOnlyOnceItHasDied) {
  TemporaryDirectory dir;
  const std::string liveBody = (dir.path() / "6.part").string();
  // Five bytes on the disk, while the live child will record progress of 2. The take further down
  // has to report 5, the file's real length.
  writeFile(liveBody, "12345");
  // Neither child ends its journal: the one dies with it, the other holds it while it lives.
  const pid_t dead = inAnotherProcess([&] { (new LogDownloadJournal(optionsIn(dir)))->record(entryOf(5)); }, false);
  ASSERT_GT(dead, 0);
  const pid_t live = inAnotherProcess(
      [&] {
        auto* journal = new LogDownloadJournal(optionsIn(dir));
        auto entry = entryOf(6, liveBody);
        journal->record(entry);
        entry.body.bytesOnDisk = 2;
        journal->recordProgress(entry);
      },
      true);
  ASSERT_GT(live, 0);
  {
    LogDownloadJournal journal(optionsIn(dir));
    EXPECT_EQ(journal.highestId(), 6) << "a live process's ids count";
    EXPECT_TRUE(journal.namesBody(liveBody));
    EXPECT_FALSE(journal.namesBody((dir.path() / "7.part").string()));
    // Entry 6 is visible in `highestId` and `namesBody` but must not be taken while its process
    // lives.
    EXPECT_EQ(idsOf(journal.takeUnheld()), std::vector<int64_t>{5});
    EXPECT_EQ(logsIn(dir).size(), 2u) << "the dead process's log is gone, the live one's stays";

    ::kill(live, SIGKILL);
    // SIGKILL cannot be handled, so the child's journal gets no chance to close. Reaping it first
    // makes sure the process has ended before the next take.
    ASSERT_EQ(::waitpid(live, nullptr, 0), live);
    auto taken = journal.takeUnheld();
    ASSERT_EQ(idsOf(taken), std::vector<int64_t>{6});
    EXPECT_EQ(taken[0].body.bytesOnDisk, 5) << "the body as its file stands now";
    EXPECT_EQ(logsIn(dir), std::vector<fs::path>{journal.logPath()});
    EXPECT_EQ(journal.highestId(), 6);
    // Both entries now belong to this journal, 5 from the first take and 6 from the second, so
    // removing them empties the folder.
    journal.remove(5);
    journal.remove(6);
  }
  EXPECT_EQ(dir.entries(journalFolder(dir)), std::vector<std::string>{});
}

TEST(LogDownloadJournalTest, ATornOrDamagedTailIsIgnoredAndWhatCameBeforeIsTakenBack) {
  struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
    std::vector<int64_t> takenBack;
  };
  auto last = entryOf(3);
  // The journal under test runs with its clock at 1000. Giving this entry the same time makes its
  // record as long as the one on the disk, which the cut in the header below counts on.
  last.updatedAt = 1000;
  const size_t lastRecordBytes = LogDownloadJournal::entryRecord(last).size();
  // Reading stops at the first record that is not whole: damage in the third keeps 1 and 2, while
  // a flipped byte in the first loses all three, although 2 and 3 are intact. The header case
  // leaves only 6 bytes of the last record. The garbage is given with its length because it
  // contains zero bytes.
  const std::vector<Damage> damages = {
      {"cut in the last record", [](std::string& text) { text.resize(text.size() - 5); }, {1, 2}},
      {"cut in the last header",
       [lastRecordBytes](std::string& text) { text.resize(text.size() - lastRecordBytes + 6); },
       {1, 2}},
      {"a byte of the last record flipped", [](std::string& text) { text[text.size() - 12] ^= 0x20; }, {1, 2}},
      {"garbage after the last record", [](std::string& text) { text += std::string("\x05\0\0\0ab", 6); }, {1, 2, 3}},
      {"zeros after the last record", [](std::string& text) { text += std::string(64, '\0'); }, {1, 2, 3}},
      {"a byte of the first record flipped", [](std::string& text) { text[20] ^= 0x01; }, {}},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    TemporaryDirectory dir;
    {
      LogDownloadJournal journal(optionsIn(dir));
      journal.record(entryOf(1));
      journal.record(entryOf(2));
      journal.record(entryOf(3));  // the last record
    }
    const auto logs = logsIn(dir);
    // The journal has been closed by now, so the bytes read here are final and the rewrite below
    // does not race with it.
    ASSERT_EQ(logs.size(), 1u);
    std::string text = readFile(logs[0]);
    damage.apply(text);
    writeFile(logs[0], text);

    LogDownloadJournal later(optionsIn(dir));
    EXPECT_EQ(idsOf(later.takeUnheld()), damage.takenBack);
    // What it took is whole in its own log: a later process reads it back.
    later.record(entryOf(4));
    // Parsing the file of the live journal shows that the entries taken were written to its own
    // log and not merely handed out. The new entry 4 comes after them.
    auto parsed = LogDownloadJournal::parse(readFile(later.logPath()));
    auto expected = damage.takenBack;
    expected.push_back(4);
    std::vector<int64_t> ids;
    for (const auto& [id, entry] : parsed.entries) ids.push_back(id);
    EXPECT_EQ(ids, expected);
  }
}

TEST(LogDownloadJournalTest, CompactionKeepsEveryLiveEntryAsLastWritten) {
  TemporaryDirectory dir;
  auto options = optionsIn(dir);
  // A limit of 8 KiB is passed many times by the 390 rounds below.
  options.compactAbove = 8 * 1024;
  auto bodyOf = [&dir](int64_t id) { return (dir.path() / (std::to_string(id) + ".part")).string(); };
  for (int64_t id = 1; id <= 3; ++id) writeFile(bodyOf(id), "xx");
  fs::path log;
  {
    LogDownloadJournal journal(options);
    for (int64_t id = 1; id <= 3; ++id) journal.record(entryOf(id, bodyOf(id)));
    log = journal.logPath();
    // Enough churn to compact several times over.
    for (int64_t id = 10; id < 400; ++id) {
      journal.record(entryOf(id));
      // `1 + id % 3` cycles through the three lasting entries: 10 moves entry 2, 11 moves entry 3
      // and 12 moves entry 1. Their records are thus spread over the whole log and have to survive
      // each compaction.
      auto moved = entryOf(1 + id % 3, bodyOf(1 + id % 3));
      moved.body.bytesOnDisk = id;
      journal.recordProgress(moved);
      // Alternates the two ways of dropping, so that compaction meets both.
      if (id % 2 == 0) {
        journal.remove(id);
      } else {
        journal.removeSettled(id);
      }
    }
    EXPECT_EQ(journal.logPath(), log);
    // The log may grow past the limit before it is compacted, so the bound is twice the limit, 16
    // KiB.
    EXPECT_LT(fs::file_size(log), 2 * options.compactAbove) << "compacted as it grew";
    EXPECT_TRUE(journal.namesBody(bodyOf(2)));
    // Every id from 10 up was dropped again, and dropped ids no longer count.
    EXPECT_EQ(journal.highestId(), 3);
  }
  EXPECT_EQ(logsIn(dir), std::vector<fs::path>{log}) << "no file is left of a compaction";
  LogDownloadJournal later(optionsIn(dir));
  auto taken = later.takeUnheld();
  ASSERT_EQ(idsOf(taken), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(taken[1].body.bodyPath, bodyOf(2));
  // The last progress recorded was in the hundreds, but the body file holds "xx", and its length
  // is what counts.
  EXPECT_EQ(taken[1].body.bytesOnDisk, 2);
  EXPECT_EQ(taken[0].url, entryOf(1).url);
}

TEST(LogDownloadJournalTest, EntriesOfTheFolderFormAreTakenBackAndMovedIntoTheLog) {
  TemporaryDirectory dir;
  const std::string body = (dir.path() / "9.part").string();
  writeFile(body, "1234567");
  {
    FolderDownloadJournal::Options options;
    options.dataFolder = dir.path();
    options.unixSeconds = [] { return int64_t{1000}; };
    FolderDownloadJournal old(options);
    // Recorded as 9 and then 3, but taken back in order of id.
    old.record(entryOf(9, body));
    old.record(entryOf(3));
    old.letGo(3);
    old.letGo(9);
  }
  {
    LogDownloadJournal journal(optionsIn(dir));
    EXPECT_EQ(journal.highestId(), 9);
    EXPECT_TRUE(journal.namesBody(body));
    auto taken = journal.takeUnheld();
    ASSERT_EQ(idsOf(taken), (std::vector<int64_t>{3, 9}));
    // The entry was recorded without a byte count; 7 is the length of its body file.
    EXPECT_EQ(taken[1].body.bytesOnDisk, 7);
    EXPECT_EQ(dir.entries(journalFolder(dir)), std::vector<std::string>{journal.logPath().filename().string()});
  }
  // By now the folder-form entries are gone, so this second take can only come from the log.
  LogDownloadJournal later(optionsIn(dir));
  EXPECT_EQ(idsOf(later.takeUnheld()), (std::vector<int64_t>{3, 9}));
}

TEST(LogDownloadJournalTest, AnIdLeftInTwoPlacesByACrashIsTakenOnceAsLastWritten) {
  TemporaryDirectory dir;
  {
    LogDownloadJournal first(optionsIn(dir, 1000));
    first.record(entryOf(4));
  }
  // Kept aside before the second journal takes the entry and removes this log.
  const std::string firstLog = readFile(logsIn(dir).at(0));
  {
    // Taken into a second log, which then went on writing it.
    LogDownloadJournal second(optionsIn(dir, 2000));
    ASSERT_EQ(idsOf(second.takeUnheld()), std::vector<int64_t>{4});
    auto entry = entryOf(4);
    entry.stage = Stage::finished;
    second.record(entry);
  }
  // As if the first log's removal had not happened.
  writeFile(journalFolder(dir) / "1-1-1.log", firstLog);
  // Two logs now hold id 4: the copy written at 1000 and the one written at 2000 with stage
  // `finished`. The later write has to win, and the take has to leave neither old log behind.
  LogDownloadJournal later(optionsIn(dir, 3000));
  auto taken = later.takeUnheld();
  ASSERT_EQ(idsOf(taken), std::vector<int64_t>{4});
  EXPECT_EQ(taken[0].stage, Stage::finished);
  EXPECT_EQ(logsIn(dir), std::vector<fs::path>{later.logPath()});
}

TEST(LogDownloadJournalTest, EntriesNobodyTookBackWithinTheirAgeAreDroppedWithTheirBodies) {
  TemporaryDirectory dir;
  const int64_t week = std::chrono::duration_cast<std::chrono::seconds>(FolderDownloadJournal::kDefaultMaxAge).count();
  const fs::path oldBody = dir.path() / "1.part";
  const fs::path newBody = dir.path() / "2.part";
  writeFile(oldBody, "old");
  writeFile(newBody, "new");
  {
    LogDownloadJournal journal(optionsIn(dir, 1000));
    journal.record(entryOf(1, oldBody.string()));
  }
  {
    LogDownloadJournal journal(optionsIn(dir, 1000 + week));
    journal.record(entryOf(2, newBody.string()));
  }
  // At this time entry 1 is 10 seconds past the allowed age and entry 2 is 10 seconds old. The
  // bodies are checked before `takeUnheld`, so opening the journal alone has to drop what is too
  // old.
  LogDownloadJournal later(optionsIn(dir, 1000 + week + 10));
  EXPECT_FALSE(fs::exists(oldBody));
  EXPECT_TRUE(fs::exists(newBody));
  EXPECT_EQ(idsOf(later.takeUnheld()), std::vector<int64_t>{2});
}

TEST(LogDownloadJournalTest, RecordsOfManyThreadsAllSurviveAndShareFlushes) {
  TemporaryDirectory dir;
  constexpr int kThreads = 8;
  auto options = optionsIn(dir);
  // The hook needs the journal's path, but the options must exist before the journal does. The
  // pointer is therefore filled in after construction and before any thread records.
  LogDownloadJournal* journal = nullptr;
  int calls = 0;
  // The first flush waits until every thread's record is in the file: the rest share one.
  options.beforeFlush = [&] {
    if (++calls != 1) return;
    // Ends the wait if the other records never reach the file, so that the test does not hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           LogDownloadJournal::parse(readFile(journal->logPath())).entries.size() < size_t{kThreads}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  {
    LogDownloadJournal made(options);
    journal = &made;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&made, i] { made.record(entryOf(i + 1)); });
    for (auto& thread : threads) thread.join();
    // One flush for what was in the file when the first began, and one shared by the records that
    // arrived during it.
    EXPECT_EQ(made.flushes(), 2);

    // Many at once, with no flush held: every record is there.
    threads.clear();
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&made, i] {
        for (int64_t n = 0; n < 50; ++n) {
          // Each thread has its own range, 100 to 149 for the first and 800 to 849 for the last,
          // so no two touch the same id. Even `n` are removed again, which leaves 25 a thread.
          const int64_t id = 100 + i * 100 + n;
          made.record(entryOf(id));
          if (n % 2 == 0) made.remove(id);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  {
    // Ids that come and go, so that the log is removed and made again while others record.
    LogDownloadJournal churned(optionsIn(dir));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&churned, i] {
        for (int64_t n = 0; n < 30; ++n) {
          // These ids end at 1729, clear of the lasting ones from 2000 up and of those in the
          // first log.
          const int64_t id = 1000 + i * 100 + n;
          churned.record(entryOf(id));
          churned.remove(id);
        }
        // One entry per thread stays, so the log must exist at the end however often it went away
        // before.
        churned.record(entryOf(2000 + i));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  LogDownloadJournal later(optionsIn(dir));
  // 8 from the shared flush, 8 times 25 from the second round and 8 from the churn: 216 entries,
  // gathered from the logs of two journals.
  EXPECT_EQ(later.takeUnheld().size(), size_t{kThreads + kThreads * 25 + kThreads});
}

}  // namespace
}  // namespace nuvrel
