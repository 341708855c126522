// SPDX-License-Identifier: MIT
// The journal's folder as a later process finds it: what an entry's writes and each way of
// ending it leave on the disk.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "platform/fs/FolderDownloadJournal.h"
#include "support/TemporaryDirectory.h"

namespace nuvrel {
namespace {

using Stage = DownloadJournalEntry::Stage;

// The clock stands still at 1000, so no entry ages between the journal that writes it and the one
// that reads it.
FolderDownloadJournal::Options optionsIn(const TemporaryDirectory& dir) {
  FolderDownloadJournal::Options options;
  options.dataFolder = dir.path();
  options.unixSeconds = [] { return int64_t{1000}; };
  return options;
}

TEST(FolderDownloadJournalTest, ARewrittenEntryIsTakenBackWholeAndEveryDropLeavesNoFile) {
  struct End {
    const char* name;
    std::function<void(FolderDownloadJournal&, int64_t)> end;
    bool takenBack;
  };
  const std::vector<End> ends = {
      {"let go", [](FolderDownloadJournal& journal, int64_t id) { journal.letGo(id); }, true},
      {"removed", [](FolderDownloadJournal& journal, int64_t id) { journal.remove(id); }, false},
      {"removed once settled", [](FolderDownloadJournal& journal, int64_t id) { journal.removeSettled(id); }, false},
  };
  for (const End& end : ends) {
    SCOPED_TRACE(end.name);
    TemporaryDirectory dir;
    DownloadJournalEntry entry;
    entry.id = 7;
    entry.url = "http://127.0.0.1:8/a.mp4";
    entry.album = "Album";
    entry.filename = "a.mp4";
    {
      FolderDownloadJournal journal(optionsIn(dir));
      journal.record(entry);  // a folder of its own, made now
      entry.stage = Stage::saving;
      entry.finishedPath = (dir.path() / "Documents" / "a.mp4").string();
      entry.assetIdentifier = "A/L0/001";
      journal.record(entry);  // rewritten in that folder
      end.end(journal, entry.id);
      if (!end.takenBack) {
        EXPECT_TRUE(dir.entries(dir.path() / FolderDownloadJournal::kFolderName).empty());
      }
    }
    FolderDownloadJournal later(optionsIn(dir));
    auto taken = later.takeUnheld();
    ASSERT_EQ(taken.size(), end.takenBack ? 1u : 0u);
    if (end.takenBack) {
      EXPECT_EQ(taken[0].stage, Stage::saving);
      EXPECT_EQ(taken[0].finishedPath, entry.finishedPath);
      EXPECT_EQ(taken[0].assetIdentifier, "A/L0/001");
      EXPECT_EQ(dir.entries(dir.path() / FolderDownloadJournal::kFolderName / "7"),
                std::vector<std::string>{"entry.json"})
          << "no new file is left beside the entry";
    }
  }
}

// The body's validators and the URL that gave them come back as written; a record of an earlier
// release, which names no such URL, reads as one whose validators are the transfer's own URL's.
TEST(FolderDownloadJournalTest, AnEntrysTextKeepsTheBodyAndTheURLItsValidatorsCameFrom) {
  DownloadJournalEntry entry;
  entry.id = 9;
  entry.url = "http://127.0.0.1:8/a.mp4";
  entry.album = "Album";
  entry.filename = "a.mp4";
  entry.body.bodyPath = "/data/Transfers/body-1";
  entry.body.bytesOnDisk = 1000;
  entry.body.expectedBytes = 4000;
  entry.body.entityTag = "\"v1\"";
  entry.body.entityURL = "http://127.0.0.1:8/moved/a.mp4";
  auto read = FolderDownloadJournal::decode(FolderDownloadJournal::encode(entry));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->body.bodyPath, entry.body.bodyPath);
  EXPECT_EQ(read->body.entityTag, entry.body.entityTag);
  EXPECT_EQ(read->body.entityURL, entry.body.entityURL);

  auto earlier = nlohmann::json::parse(FolderDownloadJournal::encode(entry));
  earlier.erase("entityURL");
  read = FolderDownloadJournal::decode(earlier.dump());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->body.entityTag, entry.body.entityTag);
  EXPECT_EQ(read->body.entityURL, "");
}

TEST(FolderDownloadJournalTest, AStreamsStoredResourcesAndMaxHeightAreKeptAndAPlainEntryReadsAsBefore) {
  DownloadJournalEntry entry;
  entry.id = 11;
  entry.url = "http://127.0.0.1:8/index.m3u8";
  entry.isStream = true;
  entry.streamStored = {"r0123456789abcdef", "rfedcba9876543210"};
  entry.maxHeight = 720;
  auto read = FolderDownloadJournal::decode(FolderDownloadJournal::encode(entry));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->isStream);
  EXPECT_EQ(read->streamStored, entry.streamStored);
  EXPECT_EQ(read->maxHeight, 720);

  // A plain download's text is the text the current release writes and reads.
  DownloadJournalEntry plain;
  plain.id = 12;
  const auto text = nlohmann::json::parse(FolderDownloadJournal::encode(plain));
  EXPECT_FALSE(text.contains("streamStored"));
  EXPECT_FALSE(text.contains("maxHeight"));
  read = FolderDownloadJournal::decode(text.dump());
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->isStream);
  EXPECT_EQ(read->maxHeight, 0);

  // What no release writes is no entry.
  for (const char* bad : {R"({"streamStored": "r1"})", R"({"streamStored": [1]})", R"({"maxHeight": -1})",
                          R"({"maxHeight": 1.5})"}) {
    auto damaged = nlohmann::json::parse(FolderDownloadJournal::encode(entry));
    damaged.update(nlohmann::json::parse(bad));
    EXPECT_FALSE(FolderDownloadJournal::decode(damaged.dump()).has_value()) << bad;
  }
}

}  // namespace
}  // namespace nuvrel
