// SPDX-License-Identifier: MIT
// The save and the download journal: the asset's identifier is journaled before the block that
// makes it is applied, an end is told before its entry is struck out, and a download taken back
// is saved only when the library lacks the asset its entry names.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>

#include "PluginFixture.h"
#include "fakes/RecordingJournal.h"

namespace nuvrel {
namespace {

using Stage = DownloadJournalEntry::Stage;

class JournaledSaveTest : public PluginTest {
 protected:
  JournaledSaveTest() {
    fake.journal = journal;
    fake.install();
  }

  // Finishes the transfer of a download started into `album`; yields its id.
  int64_t finishDownload(const std::string& album, const std::string& filename) {
    auto answer = startDownload(filename, album);
    EXPECT_TRUE(answer->resolved()) << answer->rejection();
    fake.sessions->succeed(fake.sessions->lastTask(), "video bytes");
    drain();
    return answer->data().value("id", int64_t{0});
  }

  std::shared_ptr<RecordingJournal> journal = std::make_shared<RecordingJournal>();
};

TEST_F(JournaledSaveTest, TheAssetsIdentifierIsJournaledBeforeTheBlockThatMakesItIsApplied) {
  library->addAlbum("Trips");
  std::map<int64_t, bool> inLibraryWhenJournaled;
  std::map<int64_t, std::string> journaled;
  journal->onRecord = [&](const DownloadJournalEntry& entry) {
    if (entry.assetIdentifier.empty() || journaled.count(entry.id)) return;
    journaled[entry.id] = entry.assetIdentifier;
    inLibraryWhenJournaled[entry.id] = !library->fetchAssetsWithLocalIdentifiers({entry.assetIdentifier}).empty();
  };
  // One block into the album that is there; the asset's own block, then the album's, into a new one.
  const int64_t there = finishDownload("Trips", "a.mp4");
  const int64_t fresh = finishDownload("New", "b.mp4");

  ASSERT_EQ(bridge->count("downloadComplete"), 2u);
  for (const auto& event : bridge->events("downloadComplete")) EXPECT_EQ(event.data["status"], "STATUS_SUCCESSFUL");
  ASSERT_EQ(library->assets().size(), 2u);
  for (int64_t id : {there, fresh}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(journaled.count(id), 1u);
    EXPECT_FALSE(inLibraryWhenJournaled[id]) << "journaled only once the asset was made";
  }
  EXPECT_EQ(library->album("Trips")->assetIdentifiers, std::vector<std::string>{journaled[there]});
  EXPECT_EQ(library->album("New")->assetIdentifiers, std::vector<std::string>{journaled[fresh]});
}

// A process that ends between the two leaves the entry, and the end is told again; the other
// order would lose it.
TEST_F(JournaledSaveTest, AnEndIsToldBeforeItsEntryIsStruckOut) {
  std::map<int64_t, bool> journaledWhenTold;
  bridge->onEvent = [&](const std::string& name, const JSON& data) {
    if (name == "downloadComplete") journaledWhenTold[data["id"].get<int64_t>()] = journal->entries().count(data["id"]) > 0;
  };
  const int64_t saved = finishDownload("Trips", "saved.mp4");

  auto answer = startDownload("failed.mp4");
  const int64_t failedTransfer = answer->data()["id"];
  fake.sessions->complete(fake.sessions->lastTask(), makeError(kURLErrorDomain, kURLErrorTimedOut, "timed out"));
  drain();

  library->setGivesCreationRequest(false);  // no video: the save fails
  const int64_t failedSave = finishDownload("Trips", "no video.mp4");

  const std::map<int64_t, const char*> expected = {
      {saved, "STATUS_SUCCESSFUL"}, {failedTransfer, "STATUS_FAILED"}, {failedSave, "STATUS_FAILED"}};
  auto events = bridge->events("downloadComplete");
  ASSERT_EQ(events.size(), expected.size());
  for (const auto& event : events) {
    const int64_t id = event.data["id"];
    SCOPED_TRACE(id);
    EXPECT_EQ(event.data["status"], expected.at(id));
    EXPECT_TRUE(journaledWhenTold[id]) << "struck out before the end was told";
  }
  EXPECT_EQ(journal->entries().size(), 0u);
}

// What an earlier process left when it ended while saving: the asset its entry names, in the
// library or not (its block never applied), filed in the album or not, the file still there or not.
struct LeftBehind {
  const char* name;
  bool assetInLibrary;
  bool filed;
  bool fileThere;
};

void PrintTo(const LeftBehind& left, std::ostream* out) { *out << left.name; }

class RecoveryOfASaveTest : public JournaledSaveTest, public ::testing::WithParamInterface<LeftBehind> {
 protected:
  static constexpr int64_t kId = 1234;

  // An asset as an earlier process's save made it, filed in album "Trips" when `filed`.
  std::string earlierAsset(bool filed) {
    const auto file = fake.root / "earlier.mp4";
    std::ofstream(file, std::ios::binary) << "video bytes";
    const std::string album = library->addAlbum("Trips");
    std::string asset;
    library->performChangesAndWait([&](PhotoChangeRequests& requests) {
      auto request = requests.creationRequestForAssetFromVideo(URL::fileURL(file.string()));
      asset = request->placeholderForCreatedAsset()->localIdentifier();
      if (filed) requests.changeRequestForAssetCollection({album, "Trips"})->addAssets({asset});
    });
    return asset;
  }
};

TEST_P(RecoveryOfASaveTest, TheFileIsSavedOnlyWhenTheLibraryLacksTheJournaledAsset) {
  const LeftBehind& left = GetParam();
  const std::string asset = left.assetInLibrary ? earlierAsset(left.filed) : "00000000-0000-4000-8000-0000000000ff/L0/001";
  const auto file = fake.documentsDirectory / "clip.mp4";
  if (left.fileThere) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "video bytes";
  }
  journal->leave({kId, "http://127.0.0.1:9/video.mp4", "Trips", "clip.mp4", Stage::saving, {}, file.string(), "",
                  asset, 0});

  auto answer = invoke("recoverDownloads");
  drain();
  ASSERT_TRUE(answer->resolved()) << answer->rejection();
  EXPECT_TRUE(answer->data().contains(std::to_string(kId))) << answer->data().dump();

  if (!left.assetInLibrary && !left.fileThere) {
    // Nothing of it is left: the download starts again, from zero.
    EXPECT_EQ(bridge->count("downloadComplete"), 0u);
    ASSERT_EQ(fake.sessions->tasks().size(), 1u);
    EXPECT_FALSE(fake.sessions->lastTask()->resumeData().has_value());
    auto entry = journal->entries().at(kId);
    EXPECT_EQ(entry.stage, Stage::transferring);
    EXPECT_EQ(entry.assetIdentifier, "");
    EXPECT_TRUE(library->assets().empty());
    return;
  }
  auto events = bridge->events("downloadComplete");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["status"], "STATUS_SUCCESSFUL") << events[0].data.dump();
  EXPECT_EQ(events[0].data["id"], kId);
  ASSERT_EQ(library->assets().size(), 1u) << "saved a second time";
  if (left.assetInLibrary) {
    EXPECT_EQ(library->assets()[0].localIdentifier, asset);
  }
  ASSERT_TRUE(library->album("Trips"));
  EXPECT_EQ(library->album("Trips")->assetIdentifiers, std::vector<std::string>{library->assets()[0].localIdentifier});
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(fake.sessions->tasks().empty());
  EXPECT_TRUE(journal->entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Left, RecoveryOfASaveTest,
    ::testing::Values(LeftBehind{"AssetFiled", true, true, true}, LeftBehind{"AssetInNoAlbum", true, false, true},
                      LeftBehind{"AssetFiledAndFileRemoved", true, true, false},
                      LeftBehind{"BlockNeverApplied", false, false, true},
                      LeftBehind{"BlockNeverAppliedAndFileLost", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuvrel
