// SPDX-License-Identifier: MIT
// The journal as one log per process: what a later object, or another process, takes back from
// what an object wrote, crashed, tore or compacted, and the folder form the current release
// leaves.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/fs/FolderDownloadJournal.h"
#include "platform/fs/LogDownloadJournal.h"
#include "support/TemporaryDirectory.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;
using Stage = DownloadJournalEntry::Stage;

// Checks what a log journal keeps on disk by writing through one object and opening another on the
// same temporary folder, where takeUnheld hands over what nobody holds any more. Leaving a block
// destroys the first object and stands for a process that ended; one test forks real processes
// instead. Clocks are fixed numbers, so an entry's age is chosen and never waited for. Some tests
// edit the log between the two objects, to lay down the damage or the leftovers of a crash, and
// the helpers below build entries and look into the folder.
LogDownloadJournal::Options optionsIn(const TemporaryDirectory& dir, int64_t now = 1000) {
  LogDownloadJournal::Options options;
  options.dataFolder = dir.path();
  // Captured by value, since the journal calls it after this function has returned. The time
  // stands still for one journal; a test moves it on by opening the next with a greater `now`.
  options.unixSeconds = [now] { return now; };
  return options;
}

fs::path journalFolder(const TemporaryDirectory& dir) { return dir.path() / FolderDownloadJournal::kFolderName; }

// A path in the app's folder `folder` ("Transfers" for bodies, "Documents" for finished files),
// made when missing.
std::string fileIn(const TemporaryDirectory& dir, const char* folder, const std::string& name) {
  fs::create_directories(dir.path() / folder);
  return (dir.path() / folder / name).string();
}
std::string bodyIn(const TemporaryDirectory& dir, const std::string& name) { return fileIn(dir, "Transfers", name); }

// The URL and the filename follow from the id, so a test can hold a taken entry against
// entryOf(id) again: 7 gives the filename "7.mp4". With no `body` the body's path stays empty.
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

std::vector<fs::path> logsIn(const TemporaryDirectory& dir) {
  std::vector<fs::path> logs;
  for (const auto& name : dir.entries(journalFolder(dir))) {
    if (fs::path(name).extension() == LogDownloadJournal::kLogSuffix) logs.push_back(journalFolder(dir) / name);
  }
  return logs;
}

// A file that is missing or cannot be opened reads as an empty string, not as an error, so the
// polling in the flush test may run before there is a log.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, closed at the end of its statement, so the text is in the file before
// the caller's next line reads it.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(LogDownloadJournalTest, WhatAnObjectLeavesIsTakenBackByALaterOneAndEveryDropLeavesNoFile) {
  struct Flow {
    const char* name;
    // Runs on the journal that recorded `saved`.
    std::function<void(LogDownloadJournal&, const DownloadJournalEntry& saved)> run;
    std::vector<int64_t> takenBack;
    // The flushes `run` costs, where it matters: a drop that must outlive a power cut waits for
    // one; a settled one, even the one that takes the log away, for none.
    std::optional<int64_t> flushes = std::nullopt;
  };
  const std::vector<Flow> flows = {
      {"removed", [](LogDownloadJournal& journal, const DownloadJournalEntry&) { journal.remove(7); }, {}, 1},
      {"removed once settled",
       [](LogDownloadJournal& journal, const DownloadJournalEntry&) { journal.removeSettled(7); },
       {},
       0},
      {"let go", [](LogDownloadJournal& journal, const DownloadJournalEntry&) { journal.letGo(7); }, {7}},
      {"still held at the end", [](LogDownloadJournal&, const DownloadJournalEntry&) {}, {7}},
      {"one of two removed",
       [](LogDownloadJournal& journal, const DownloadJournalEntry&) {
         // 8 is recorded before 7 goes, so the log is never without an entry and stays.
         journal.record(entryOf(8));
         journal.remove(7);
       },
       {8}},
      {"removed, then recorded again",
       [](LogDownloadJournal& journal, const DownloadJournalEntry& saved) {
         // 7 was the only entry, so its removal takes the log away and the record has to start one
         // again. What is written last wins: the id comes back although it was dropped.
         journal.remove(7);
         journal.record(saved);
       },
       {7}},
  };
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    TemporaryDirectory dir;
    const std::string finished = fileIn(dir, "Documents", "7.mp4");
    {
      LogDownloadJournal journal(optionsIn(dir));
      auto entry = entryOf(7);
      journal.record(entry);
      entry.stage = Stage::saving;
      entry.finishedPath = finished;
      entry.assetIdentifier = "A/L0/001";
      journal.record(entry);
      // Taken after the two records, whose own flushes must not count toward `run`.
      const int64_t before = journal.flushes();
      flow.run(journal, entry);
      if (flow.flushes) {
        EXPECT_EQ(journal.flushes() - before, *flow.flushes);
      }
    }
    if (flow.takenBack.empty()) {
      EXPECT_TRUE(dir.entries(journalFolder(dir)).empty());
    }
    {
      LogDownloadJournal later(optionsIn(dir));
      EXPECT_EQ(later.highestId(), flow.takenBack.empty() ? std::nullopt : std::optional(flow.takenBack.back()));
      auto taken = later.takeUnheld();
      ASSERT_EQ(idsOf(taken), flow.takenBack);
      for (const auto& entry : taken) {
        EXPECT_EQ(entry.url, entryOf(entry.id).url);
        if (entry.id != 7) continue;
        EXPECT_EQ(entry.stage, Stage::saving);
        EXPECT_EQ(entry.finishedPath, finished);
        EXPECT_EQ(entry.assetIdentifier, "A/L0/001");
      }
      if (!taken.empty()) {
        EXPECT_EQ(logsIn(dir), std::vector<fs::path>{later.logPath()}) << "moved into the taker's log alone";
        EXPECT_EQ(dir.entries(journalFolder(dir)).size(), 1u) << "no folder-form entry is left";
      }
      EXPECT_TRUE(later.takeUnheld().empty()) << "nothing is taken twice";
      // The entries are the taker's now; once it drops them, its log goes too, and the folder is
      // found empty below.
      for (const auto& entry : taken) later.remove(entry.id);
    }
    EXPECT_TRUE(dir.entries(journalFolder(dir)).empty());
  }
}

// Runs `child` in a forked process that tells it is done through a pipe, then either ends at
// once without any clean-up (`stayAlive` false) or waits to be killed.
pid_t inAnotherProcess(const std::function<void()>& child, bool stayAlive) {
  // The pipe tells the parent that the child's writes are done, so the test need not guess with a
  // sleep. If the pipe, the fork or the child fails, the result is -1.
  int done[2];
  if (::pipe(done) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(done[0]);
    child();
    const char byte = 'y';
    if (::write(done[1], &byte, 1) != 1) ::_exit(1);
    // _exit runs no destructors and no exit handlers, so the journal is left as a sudden death
    // leaves it.
    if (!stayAlive) ::_exit(0);
    // pause returns after a handled signal, hence the loop; the caller must kill the child and
    // reap it.
    for (;;) ::pause();
  }
  ::close(done[1]);
  char byte = 0;
  // Should the child die early, read returns 0 and not 1, but only because the parent has closed
  // its own writing end: a pipe with a writer left open would block here for ever.
  const bool told = pid > 0 && ::read(done[0], &byte, 1) == 1;
  ::close(done[0]);
  if (!told) return -1;
  // Waiting here makes sure that the child is gone, and its files closed, before the caller goes
  // on.
  if (!stayAlive) ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(LogDownloadJournalTest, AnotherProcessesEntriesAreTakenBackOnlyOnceItHasDied) {
  TemporaryDirectory dir;
  const std::string liveBody = bodyIn(dir, "6.part");
  writeFile(liveBody, "12345");
  // Neither child ends its journal: the one dies with it, the other holds it while it lives.
  const pid_t dead = inAnotherProcess([&] { (new LogDownloadJournal(optionsIn(dir)))->record(entryOf(5)); }, false);
  ASSERT_GT(dead, 0);
  const pid_t live = inAnotherProcess(
      [&] {
        auto* journal = new LogDownloadJournal(optionsIn(dir));
        auto entry = entryOf(6, liveBody);
        journal->record(entry);
        // The entry says 2 bytes while the file has 5, so the later check can tell a size read
        // from the file from one read from the log.
        entry.body.bytesOnDisk = 2;
        journal->recordProgress(entry);
      },
      true);
  ASSERT_GT(live, 0);
  {
    LogDownloadJournal journal(optionsIn(dir));
    EXPECT_EQ(journal.highestId(), 6) << "a live process's ids count";
    EXPECT_TRUE(journal.namesBody(liveBody));
    EXPECT_FALSE(journal.namesBody(bodyIn(dir, "7.part")));
    EXPECT_EQ(idsOf(journal.takeUnheld()), std::vector<int64_t>{5});
    // The two are the live process's log and this journal's own, into which 5 has moved.
    EXPECT_EQ(logsIn(dir).size(), 2u) << "the dead process's log is gone, the live one's stays";

    ::kill(live, SIGKILL);
    // kill only sends the signal; the process holds its log until it has ended, so the wait comes
    // before the second take.
    ASSERT_EQ(::waitpid(live, nullptr, 0), live);
    auto taken = journal.takeUnheld();
    ASSERT_EQ(idsOf(taken), std::vector<int64_t>{6});
    EXPECT_EQ(taken[0].body.bytesOnDisk, 5) << "the body as its file stands now";
    EXPECT_EQ(logsIn(dir), std::vector<fs::path>{journal.logPath()});
    EXPECT_EQ(journal.highestId(), 6);
    journal.remove(5);
    journal.remove(6);
  }
  EXPECT_EQ(dir.entries(journalFolder(dir)), std::vector<std::string>{});
}

TEST(LogDownloadJournalTest, JournalsOfOneFolderReservingAtOnceNeverGiveOneIdTwice) {
  TemporaryDirectory dir;
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<int64_t> given;
  std::mutex givenMutex;
  {
    // Two journals on one folder, as two processes of the app have: their locks are apart.
    LogDownloadJournal first(optionsIn(dir));
    LogDownloadJournal second(optionsIn(dir));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Two threads go to each journal, so ids are contended for within one object and between
      // two.
      LogDownloadJournal& journal = i % 2 == 0 ? first : second;
      threads.emplace_back([&journal, &given, &givenMutex] {
        for (int n = 0; n < kEach; ++n) {
          // All threads pass the same second, so only the journals can keep the ids apart: the
          // first gets 1000, the hundredth 1099.
          const int64_t id = journal.reserveId(1000);
          journal.record(entryOf(id));
          std::lock_guard<std::mutex> lock(givenMutex);
          given.push_back(id);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // The clock reads 5 here, far below the ids given, so the answer is the highest plus one: 1099
    // + 1 = 1100.
    const int64_t above = first.reserveId(5);
    EXPECT_EQ(above, 1000 + kThreads * kEach) << "above every id given, whatever the clock says";
    first.record(entryOf(above));
    const int64_t now = second.reserveId(5000);
    EXPECT_EQ(now, 5000) << "the current second, when it is greater";
    second.record(entryOf(now));
  }
  std::sort(given.begin(), given.end());
  ASSERT_EQ(given.size(), size_t{kThreads * kEach});
  EXPECT_EQ(std::set<int64_t>(given.begin(), given.end()).size(), given.size()) << "an id given twice";
  EXPECT_EQ(given.front(), 1000);
  EXPECT_EQ(given.back(), 1000 + kThreads * kEach - 1);
  LogDownloadJournal later(optionsIn(dir));
  EXPECT_EQ(later.takeUnheld().size(), size_t{kThreads * kEach + 2}) << "every download kept, under its own id";
}

// A record framed as the log frames its records (length, CRC-32, kind, text), of a kind or a
// text this release may not know: what a later release writes.
std::string framedRecord(char kind, const std::string& text) {
  // The kind is part of the payload, so both the length and the CRC cover it: kind 'P' with "2
  // paused" is 9 bytes.
  const std::string payload = kind + text;
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : payload) {
    crc ^= byte;
    // The common CRC-32, worked bit by bit from the lowest, with the register begun at all ones
    // and inverted at the end.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  crc ^= 0xFFFFFFFFu;
  std::string record;
  for (uint32_t word : {static_cast<uint32_t>(payload.size()), crc}) {
    // Lowest byte first, so a length of 9 is written 09 00 00 00; the header comes to 8 bytes.
    for (int shift = 0; shift < 32; shift += 8) record.push_back(static_cast<char>((word >> shift) & 0xFF));
  }
  return record + payload;
}

// Entry `id`'s text with `from` replaced by `to`.
std::string entryTextWith(int64_t id, const std::string& from, const std::string& to) {
  auto entry = entryOf(id);
  entry.updatedAt = 1000;
  std::string text = FolderDownloadJournal::encode(entry);
  // `from` must stand in the text: if find fails, replace throws std::out_of_range.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(LogDownloadJournalTest, WhatALogHoldsPastDamageOrALaterReleasesRecordIsTakenBackAndTheLogKept) {
  struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
    std::vector<int64_t> takenBack;
    bool setAside;  // kept in "Damaged" rather than removed once taken
  };
  auto recordOf = [](int64_t id) {
    auto entry = entryOf(id);
    // The same second as the journal's clock, so that this record is as long as the one in the
    // file; the cut in the last header is measured with it.
    entry.updatedAt = 1000;
    return LogDownloadJournal::entryRecord(entry);
  };
  const size_t recordBytes = recordOf(3).size();
  // Its frame and CRC are right; only the stage is unknown, so a reader can step over it to the
  // next record. Put after the three whole records, it also stops the older text of 2 from being
  // taken, which would be out of date: 1 and 3 come back.
  const std::string laterStage = framedRecord('E', entryTextWith(2, "\"transferring\"", "\"paused\""));
  // Where the bad bytes stand decides the outcome. At the end of the log they count as a write
  // that was cut off, and what comes before is taken. In the first record they have whole records
  // behind them, so nothing is taken and the log is set aside.
  const std::vector<Damage> damages = {
      // What a crash or a power cut leaves: a torn last record, ignored.
      {"cut in the last record", [](std::string& text) { text.resize(text.size() - 5); }, {1, 2}, false},
      {"cut in the last header",
       [recordBytes](std::string& text) { text.resize(text.size() - recordBytes + 6); },
       {1, 2},
       false},
      {"a byte of the last record flipped", [](std::string& text) { text[text.size() - 12] ^= 0x20; }, {1, 2}, false},
      {"garbage after the last record", [](std::string& text) { text += std::string("\x05\0\0\0ab", 6); }, {1, 2, 3},
       false},
      {"zeros after the last record", [](std::string& text) { text += std::string(64, '\0'); }, {1, 2, 3}, false},
      // What this release cannot read: kept.
      {"a byte of the first record flipped", [](std::string& text) { text[20] ^= 0x01; }, {}, true},
      {"a later release's stage, second",
       [&](std::string& text) { text = recordOf(1) + laterStage + recordOf(3); },
       {1, 3},
       true},
      {"a later release's stage of an entry recorded before it",
       [&](std::string& text) { text += laterStage; },
       {1, 3},
       true},
      {"a record of a kind this release does not know",
       [&](std::string& text) { text = recordOf(1) + framedRecord('P', "2 paused") + recordOf(2) + recordOf(3); },
       {1, 2, 3},
       true},
      {"a removal of an id no number holds",
       [&](std::string& text) {
         // Twenty digits go past the range of int64_t, so the reader cannot tell which entry to
         // drop; it goes on with the records behind and keeps the log.
         text = recordOf(1) + framedRecord('R', "99999999999999999999") + recordOf(2) + recordOf(3);
       },
       {1, 2, 3},
       true},
      {"an entry whose size no number holds",
       [&](std::string& text) {
         // 1e300 is a valid JSON number that no int64_t can hold. The entry is refused rather than
         // taken with a wrong size.
         text = recordOf(1) + framedRecord('E', entryTextWith(2, "\"bytesOnDisk\":0", "\"bytesOnDisk\":1e300")) +
                recordOf(3);
       },
       {1, 3},
       true},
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
    ASSERT_EQ(logs.size(), 1u);
    std::string text = readFile(logs[0]);
    damage.apply(text);
    writeFile(logs[0], text);

    LogDownloadJournal later(optionsIn(dir));
    EXPECT_EQ(idsOf(later.takeUnheld()), damage.takenBack);
    EXPECT_FALSE(fs::exists(logs[0]));
    const fs::path aside = journalFolder(dir) / FolderDownloadJournal::kDamagedFolderName / logs[0].filename();
    if (damage.setAside) {
      EXPECT_EQ(readFile(aside), text) << "kept as it was";
    } else {
      EXPECT_FALSE(fs::exists(aside));
    }
    // What it took is whole in its own log: a later process reads it back.
    later.record(entryOf(4));
    auto parsed = LogDownloadJournal::parse(readFile(later.logPath()));
    auto expected = damage.takenBack;
    expected.push_back(4);
    std::vector<int64_t> ids;
    for (const auto& [id, entry] : parsed.entries) ids.push_back(id);
    EXPECT_EQ(ids, expected);
  }
}

TEST(LogDownloadJournalTest, NamesInTheJournalFolderThatNameNoEntryStopNothing) {
  struct Stray {
    const char* name;
    std::function<void(const fs::path& journal)> make;
  };
  // Opening a pipe to read blocks until someone opens it to write, so a journal that opened either
  // pipe here that way would hang the test.
  const std::vector<Stray> strays = {
      {"a folder named after an id no number holds",
       [](const fs::path& journal) { fs::create_directories(journal / "9999999999999999999"); }},
      {"a pipe named like a log", [](const fs::path& journal) { ::mkfifo((journal / "5-5-5.log").c_str(), 0600); }},
      {"a pipe in place of an entry's file",
       [](const fs::path& journal) {
         fs::create_directories(journal / "5");
         ::mkfifo((journal / "5" / "entry.json").c_str(), 0600);
       }},
      {"an entry file whose id no number holds",
       [](const fs::path& journal) {
         // The folder's name is a good id; the number inside the file is not.
         fs::create_directories(journal / "6");
         writeFile(journal / "6" / "entry.json", entryTextWith(6, "\"id\":6", "\"id\":1e300"));
       }},
  };
  for (const Stray& stray : strays) {
    SCOPED_TRACE(stray.name);
    TemporaryDirectory dir;
    const std::string body = bodyIn(dir, "3.part");
    writeFile(body, "123");
    {
      LogDownloadJournal journal(optionsIn(dir));  // a process that dies with its download
      journal.record(entryOf(3, body));
    }
    stray.make(journalFolder(dir));
    LogDownloadJournal journal(optionsIn(dir));
    // 3 is the highest id of an entry, so 4 is the least allowed. No exact value is asked for, as
    // the strays carry greater numbers.
    EXPECT_GE(journal.reserveId(1), 4);
    EXPECT_TRUE(journal.namesBody(body));
    EXPECT_EQ(idsOf(journal.takeUnheld()), std::vector<int64_t>{3});
  }
}

TEST(LogDownloadJournalTest, EntriesNamingFilesOutsideTheAppsFoldersAreNeverActedOn) {
  struct Outside {
    const char* name;
    // Points `entry` at `victim` (a file outside the app's folders) some way.
    std::function<void(DownloadJournalEntry& entry, const TemporaryDirectory& dir, const fs::path& victim)> point;
  };
  // Device and inode, as "dev:ino". lstat does not follow a link, so a link would give its own
  // identity and not its target's.
  auto identityOf = [](const fs::path& path) {
    struct stat info;
    ::lstat(path.c_str(), &info);
    return std::to_string(static_cast<uint64_t>(info.st_dev)) + ":" +
           std::to_string(static_cast<uint64_t>(info.st_ino));
  };
  auto finishedAt = [identityOf](DownloadJournalEntry& entry, const std::string& path, const fs::path& victim) {
    entry.stage = Stage::finished;
    entry.finishedPath = path;
    // The identity matches the victim, so only the place of the path can make the journal refuse
    // it.
    entry.finishedIdentity = identityOf(victim);
  };
  const std::vector<Outside> cases = {
      {"a body elsewhere", [](auto& entry, auto&, const fs::path& victim) { entry.body.bodyPath = victim.string(); }},
      {"a body up and out of the transfers folder",
       [](auto& entry, const TemporaryDirectory& dir, const fs::path& victim) {
         // Compared as text, the path begins with the transfers folder; only resolving the ".."
         // shows that it leads to the file outside.
         entry.body.bodyPath = (dir.path() / "Transfers" / ".." / "outside" / victim.filename()).string();
       }},
      {"a body in a linked folder",
       [](auto& entry, const TemporaryDirectory& dir, const fs::path& victim) {
         // The transfers folder exists by now, because the app's own body is written before
         // `point` is called.
         fs::create_directory_symlink(victim.parent_path(), dir.path() / "Transfers" / "elsewhere");
         entry.body.bodyPath = (dir.path() / "Transfers" / "elsewhere" / victim.filename()).string();
       }},
      {"a body that is a link",
       [](auto& entry, const TemporaryDirectory& dir, const fs::path& victim) {
         // Here the link sits in the right folder and only what it points to is outside.
         fs::create_symlink(victim, dir.path() / "Transfers" / "link.part");
         entry.body.bodyPath = (dir.path() / "Transfers" / "link.part").string();
       }},
      {"a finished file elsewhere",
       [finishedAt](auto& entry, auto&, const fs::path& victim) { finishedAt(entry, victim.string(), victim); }},
      {"a finished file up and out of the documents folder",
       [finishedAt](auto& entry, const TemporaryDirectory& dir, const fs::path& victim) {
         finishedAt(entry, (dir.path() / "Documents" / ".." / "outside" / victim.filename()).string(), victim);
       }},
  };
  const int64_t week = std::chrono::duration_cast<std::chrono::seconds>(FolderDownloadJournal::kDefaultMaxAge).count();
  for (const Outside& outside : cases) {
    for (const bool expired : {false, true}) {
      SCOPED_TRACE(std::string(outside.name) + (expired ? ", expired" : ", taken back"));
      TemporaryDirectory dir;
      fs::create_directories(dir.path() / "outside");
      fs::create_directories(dir.path() / "Documents");
      const fs::path victim = dir.path() / "outside" / "victim";
      writeFile(victim, "the user's");
      // Beside it, an entry of the app's own files, spelled through a link to the data folder:
      // the same folders, whatever the spelling.
      fs::create_directory_symlink(dir.path(), dir.path() / "spelled");
      const fs::path ownBody = dir.path() / "spelled" / "Transfers" / "own.part";
      // Written by the plain path while the entry names it through the link, so a comparison of
      // spellings alone would refuse the app's own file.
      writeFile(bodyIn(dir, "own.part"), "own");
      {
        LogDownloadJournal journal(optionsIn(dir, 1000));
        auto stray = entryOf(5);
        outside.point(stray, dir, victim);
        journal.record(stray);
        journal.record(entryOf(6, ownBody.string()));
      }
      LogDownloadJournal later(optionsIn(dir, expired ? 1000 + week + 10 : 1000));
      if (expired) {
        // Checked before takeUnheld, so opening the journal is what drops expired entries.
        EXPECT_FALSE(fs::exists(ownBody)) << "an expired entry's own body goes";
        EXPECT_TRUE(later.takeUnheld().empty());
      } else {
        EXPECT_EQ(idsOf(later.takeUnheld()), std::vector<int64_t>{6});
        EXPECT_EQ(dir.entries(journalFolder(dir) / FolderDownloadJournal::kDamagedFolderName).size(), 1u)
            << "the entry is kept aside";
      }
      EXPECT_EQ(readFile(victim), "the user's");
    }
  }
}

TEST(LogDownloadJournalTest, AnExpiredStreamsStoredSegmentsGoWithItsEntry) {
  const int64_t week = std::chrono::duration_cast<std::chrono::seconds>(FolderDownloadJournal::kDefaultMaxAge).count();
  for (const bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "expired" : "kept");
    TemporaryDirectory dir;
    const fs::path streams = dir.path() / "Documents" / FolderDownloadJournal::kStreamsFolderName;
    fs::create_directories(streams / "5");
    fs::create_directories(streams / "6");
    writeFile(streams / "5" / "r0123456789abcdef", "segment");
    // The same name as in folder 5, and no entry with id 6: a clean-up that went by name alone, or
    // swept the whole streams folder, would take this file too.
    writeFile(streams / "6" / "r0123456789abcdef", "another download's");
    {
      LogDownloadJournal journal(optionsIn(dir, 1000));
      auto entry = entryOf(5);
      entry.isStream = true;
      entry.streamStored = {"r0123456789abcdef"};
      journal.record(entry);
    }
    LogDownloadJournal later(optionsIn(dir, expired ? 1000 + week + 10 : 1000));
    EXPECT_EQ(fs::exists(streams / "5"), !expired);
    EXPECT_TRUE(fs::exists(streams / "6" / "r0123456789abcdef"));
  }
}

TEST(LogDownloadJournalTest, CompactionKeepsEveryLiveEntryAsLastWritten) {
  TemporaryDirectory dir;
  auto options = optionsIn(dir);
  options.compactAbove = 8 * 1024;
  auto bodyOf = [&dir](int64_t id) { return bodyIn(dir, std::to_string(id) + ".part"); };
  for (int64_t id = 1; id <= 3; ++id) writeFile(bodyOf(id), "xx");
  fs::path log;
  {
    LogDownloadJournal journal(options);
    for (int64_t id = 1; id <= 3; ++id) journal.record(entryOf(id, bodyOf(id)));
    log = journal.logPath();
    // Enough churn to compact several times over.
    for (int64_t id = 10; id < 400; ++id) {
      journal.record(entryOf(id));
      // 1 + id % 3 goes round the three kept entries: id 10 moves 2, 11 moves 3 and 12 moves 1.
      // Each is thus rewritten 130 times, and compaction must keep just the latest.
      auto moved = entryOf(1 + id % 3, bodyOf(1 + id % 3));
      moved.body.bytesOnDisk = id;
      journal.recordProgress(moved);
      if (id % 2 == 0) {
        journal.remove(id);
      } else {
        journal.removeSettled(id);
      }
    }
    EXPECT_EQ(journal.logPath(), log);
    // The 390 rounds write 780 entry records, far more than 16 KiB of text, so the file stays
    // under the bound only if dead records are cleared out.
    EXPECT_LT(fs::file_size(log), 2 * options.compactAbove) << "compacted as it grew";
    EXPECT_TRUE(journal.namesBody(bodyOf(2)));
    // The dropped ids, up to 399, no longer count.
    EXPECT_EQ(journal.highestId(), 3);
  }
  EXPECT_EQ(logsIn(dir), std::vector<fs::path>{log}) << "no file is left of a compaction";
  LogDownloadJournal later(optionsIn(dir));
  auto taken = later.takeUnheld();
  ASSERT_EQ(idsOf(taken), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(taken[1].body.bodyPath, bodyOf(2));
  // The last progress written for 2 said 397, from id 397; the body file has 2 bytes, and its size
  // is what counts.
  EXPECT_EQ(taken[1].body.bytesOnDisk, 2);
  EXPECT_EQ(taken[0].url, entryOf(1).url);
}

TEST(LogDownloadJournalTest, EntriesOfTheFolderFormAreTakenBackAndMovedIntoTheLog) {
  TemporaryDirectory dir;
  const std::string body = bodyIn(dir, "9.part");
  writeFile(body, "1234567");
  {
    FolderDownloadJournal::Options options;
    options.dataFolder = dir.path();
    options.unixSeconds = [] { return int64_t{1000}; };
    FolderDownloadJournal old(options);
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
    EXPECT_EQ(taken[1].body.bytesOnDisk, 7);
    // The folders of 3 and 9 are gone once their entries stand in the log, so nothing can be taken
    // from them again.
    EXPECT_EQ(dir.entries(journalFolder(dir)), std::vector<std::string>{journal.logPath().filename().string()});
  }
  LogDownloadJournal later(optionsIn(dir));
  EXPECT_EQ(idsOf(later.takeUnheld()), (std::vector<int64_t>{3, 9}));
}

TEST(LogDownloadJournalTest, AnIdLeftInTwoPlacesByACrashIsTakenOnceAsLastWritten) {
  TemporaryDirectory dir;
  {
    LogDownloadJournal first(optionsIn(dir, 1000));
    first.record(entryOf(4));
  }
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
  LogDownloadJournal later(optionsIn(dir, 3000));
  auto taken = later.takeUnheld();
  ASSERT_EQ(idsOf(taken), std::vector<int64_t>{4});
  // The restored log still holds 4 in its first stage, written at 1000; the finished one was
  // written at 2000 and wins.
  EXPECT_EQ(taken[0].stage, Stage::finished);
  // Both old logs are gone, so the stale copy cannot come back later.
  EXPECT_EQ(logsIn(dir), std::vector<fs::path>{later.logPath()});
}

TEST(LogDownloadJournalTest, EntriesNobodyTookBackWithinTheirAgeAreDroppedWithTheirBodies) {
  TemporaryDirectory dir;
  const int64_t week = std::chrono::duration_cast<std::chrono::seconds>(FolderDownloadJournal::kDefaultMaxAge).count();
  const fs::path oldBody = bodyIn(dir, "1.part");
  const fs::path newBody = bodyIn(dir, "2.part");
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
  // Entry 1 is now ten seconds past the greatest age and entry 2 only ten seconds old.
  LogDownloadJournal later(optionsIn(dir, 1000 + week + 10));
  EXPECT_FALSE(fs::exists(oldBody));
  EXPECT_TRUE(fs::exists(newBody));
  EXPECT_EQ(idsOf(later.takeUnheld()), std::vector<int64_t>{2});
}

TEST(LogDownloadJournalTest, RecordsOfManyThreadsAllSurviveAndShareFlushes) {
  TemporaryDirectory dir;
  constexpr int kThreads = 8;
  auto options = optionsIn(dir);
  // The hook needs the journal's path, yet it goes into the options before the journal exists. The
  // pointer is therefore set right after construction and before the first record.
  LogDownloadJournal* journal = nullptr;
  int calls = 0;
  // The first flush waits until every thread's record is in the file: the rest share one.
  options.beforeFlush = [&] {
    if (++calls != 1) return;
    // With a deadline, a record that never reaches the file ends the wait instead of hanging the
    // test.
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
    // Eight records cost two flushes: the one held back, and one shared by the records that
    // reached the file while it waited.
    EXPECT_EQ(made.flushes(), 2);

    // Many at once, with no flush held: every record is there.
    threads.clear();
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&made, i] {
        for (int64_t n = 0; n < 50; ++n) {
          // Each thread has a range of its own, 100 to 149 for the first and 800 to 849 for the
          // last. Even n are removed, so 25 of its 50 entries stay.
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
          const int64_t id = 1000 + i * 100 + n;
          churned.record(entryOf(id));
          churned.remove(id);
        }
        // Recorded last and kept, so each thread leaves one entry behind in a log that may have
        // been removed and made again many times.
        churned.record(entryOf(2000 + i));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  LogDownloadJournal later(optionsIn(dir));
  // 8 from the first round, 8 * 25 = 200 from the second and 8 from the churn: 216, from the logs
  // of two ended journals.
  EXPECT_EQ(later.takeUnheld().size(), size_t{kThreads + kThreads * 25 + kThreads});
}

TEST(LogDownloadJournalTest, HeadersAndAPauseAreKeptInAFileOnlyItsUserCanRead) {
  TemporaryDirectory dir("nuvrel-journal-headers");
  DownloadJournalEntry entry;
  entry.url = "http://127.0.0.1:8/a.mp4";
  entry.album = "Album";
  entry.filename = "a.mp4";
  entry.headers = {{"Authorization", "Bearer secret"}, {"X-Empty", ""}};
  entry.paused = true;
  fs::path log;
  {
    LogDownloadJournal journal(optionsIn(dir));
    entry.id = journal.reserveId(100);
    journal.record(entry);
    log = journal.logPath();
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    journal.letGo(entry.id);
  }
  LogDownloadJournal later(optionsIn(dir));
  auto taken = later.takeUnheld();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].headers, entry.headers);
  EXPECT_TRUE(taken[0].paused);
  // Looks through the whole folder after the take, so the taker's log is checked as well as the
  // first one was.
  for (const auto& file : fs::recursive_directory_iterator(journalFolder(dir))) {
    if (file.is_regular_file()) {
      EXPECT_EQ(file.status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
          << file.path();
    }
  }

  // An entry written before either existed reads as one without headers, not paused.
  auto earlier = nlohmann::json::parse(FolderDownloadJournal::encode(entry));
  earlier.erase("headers");
  earlier.erase("paused");
  auto read = FolderDownloadJournal::decode(earlier.dump());
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->headers.empty());
  EXPECT_FALSE(read->paused);
  // Headers of a wrong shape make the entry unreadable (set aside), not half read.
  earlier["headers"] = nlohmann::json::array({nlohmann::json::array({"X-Only-A-Name"})});
  EXPECT_FALSE(FolderDownloadJournal::decode(earlier.dump()).has_value());
}

}  // namespace
}  // namespace nuvrel
