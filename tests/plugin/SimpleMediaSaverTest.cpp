// SPDX-License-Identifier: MIT
#include "media/SimpleMediaSaver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/FakePhotoLibrary.h"
#include "fakes/FakePlatform.h"
#include "media/PhotoLibraryError.h"
#include "platform/Platform.h"

namespace nuvrel {
namespace {

// Checks how SimpleMediaSaver files a video in an album of the photo library, what it throws when
// a step fails and what the library then holds. The fixture writes a small clip to a temporary
// folder and puts a FakePhotoLibrary and a fixed clock into a ScopedPlatform, which is how the
// saver's static functions reach them, as no library is passed. Tests that run through a table of
// cases put a new library into an inner ScopedPlatform for each case, so counts start from zero.
// The change block count shows whether asset and album were made together or in separate steps.
class FixedClock : public Clock {
 public:
  // A constant time lets a test compare creationDate exactly, since a second FixedClock gives the
  // same value as the one inside the platform.
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  }
};

class SimpleMediaSaverTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at once in separate folders. Tests within one
  // process share the path, which works because each fixture creates the folder here and removes
  // it in its destructor.
  SimpleMediaSaverTest()
      : dir(std::filesystem::temp_directory_path() / ("nuvrel-saver-" + std::to_string(::getpid()))),
        library(std::make_shared<FakePhotoLibrary>()),
        platform(fake.platform({.photos = library, .clock = std::make_shared<FixedClock>()})) {
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before a test hands the URL to the saver.
    std::ofstream(dir / "clip.mp4", std::ios::binary) << "video bytes";
    video = URL::fileURL((dir / "clip.mp4").string());
  }
  ~SimpleMediaSaverTest() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::shared_ptr<FakePhotoLibrary> library;
  // Members are initialised in the order declared: fake must come before platform, whose
  // initialiser calls fake.platform(). Destruction runs the other way, so platform goes before the
  // objects it was made from.
  FakePlatform fake;
  ScopedPlatform platform;
  // Holds this value until the constructor body has written the clip and puts the clip's URL here.
  URL video = URL::fileURL("/");
};

TEST_F(SimpleMediaSaverTest, SavesIntoANewAlbumWithOneChangeBlock) {
  std::string id = SimpleMediaSaver::saveVideo(video, "Trips");
  EXPECT_EQ(library->changeBlockCount(), 1u);

  ASSERT_EQ(library->assets().size(), 1u);
  auto asset = library->assets()[0];
  EXPECT_EQ(asset.localIdentifier, id);
  EXPECT_EQ(asset.contents, "video bytes");
  EXPECT_EQ(asset.creationDate, FixedClock().now());
  auto album = library->album("Trips");
  ASSERT_TRUE(album);
  EXPECT_EQ(album->assetIdentifiers, std::vector<std::string>{id});

  // The identifier, not a file name, finds the asset.
  EXPECT_TRUE(SimpleMediaSaver::checkIfFileExistsInAlbum(id, "Trips"));
  EXPECT_FALSE(SimpleMediaSaver::checkIfFileExistsInAlbum("clip.mp4", "Trips"));
  // checkIfFileExistsInAlbum makes an album it cannot find, so a failed title match in the two
  // checks above would show here as a second album.
  EXPECT_EQ(library->albums().size(), 1u);
}

TEST_F(SimpleMediaSaverTest, SavesIntoTheFirstExistingAlbumWithOneChangeBlock) {
  // Two albums share one title, so their identifiers are what tells them apart below.
  std::string first = library->addAlbum("Trips");
  library->addAlbum("Trips");
  std::string told;
  std::string id = SimpleMediaSaver::saveVideo(video, "Trips", std::nullopt, [&](const std::string& asset) { told = asset; });
  EXPECT_EQ(library->changeBlockCount(), 1u);
  EXPECT_EQ(told, id);
  auto albums = library->albums();
  ASSERT_EQ(albums.size(), 2u);
  EXPECT_EQ(albums[0].localIdentifier, first);
  EXPECT_EQ(albums[0].assetIdentifiers, std::vector<std::string>{id});
  EXPECT_TRUE(albums[1].assetIdentifiers.empty());
}

// Whoever writes the identifier down when told can learn later, from the library, whether the
// block that makes the asset was applied: so it is told before, never after.
TEST_F(SimpleMediaSaverTest, TellsTheAssetsIdentifierBeforeTheBlockThatMakesItIsApplied) {
  const struct {
    const char* name;
    bool albumThere;
    bool blockFails;
  } cases[] = {
      {"into an album that is there", true, false},
      {"into a new album", false, false},
      {"a block that fails", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<FakePhotoLibrary>();
    if (c.albumThere) fresh->addAlbum("Trips");
    // Blocks are numbered from 0 and addAlbum uses none, so this is the save's own first block.
    if (c.blockFails) fresh->failChangeBlock(0);
    ScopedPlatform scoped(fake.platform({.photos = fresh, .clock = std::make_shared<FixedClock>()}));
    std::vector<std::string> told;
    // Starts at a count no library here reaches, so the check for 0 below cannot pass unless the
    // callback ran.
    size_t assetsWhenTold = 99;
    std::optional<std::string> id;
    try {
      id = SimpleMediaSaver::saveVideo(video, "Trips", std::nullopt, [&](const std::string& asset) {
        told.push_back(asset);
        assetsWhenTold = fresh->assets().size();
      });
    } catch (const LocalizedError&) {
      EXPECT_TRUE(c.blockFails);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(assetsWhenTold, 0u);
    // Looking the identifier up afterwards tells the outcomes apart: the library gives it back
    // when the block was applied and gives an empty list when the block failed.
    EXPECT_EQ(fresh->fetchAssetsWithLocalIdentifiers(told), c.blockFails ? std::vector<std::string>{} : told);
    if (id) {
      EXPECT_EQ(*id, told[0]);
    }
  }
}

TEST_F(SimpleMediaSaverTest, GetCollectionComparesTitlesExactlyAndMakesAnAlbumOnce) {
  library->addAlbum("Trips");
  EXPECT_EQ(SimpleMediaSaver::getCollection("Trips").title, "Trips");
  EXPECT_EQ(library->changeBlockCount(), 0u);

  auto made = SimpleMediaSaver::getCollection("trips");
  EXPECT_EQ(made.title, "trips");
  EXPECT_EQ(library->changeBlockCount(), 1u);
  // The second request for "trips" must find the album made by the first, so the identifier is the
  // same and the block count stays at 1.
  EXPECT_EQ(SimpleMediaSaver::getCollection("trips").localIdentifier, made.localIdentifier);
  EXPECT_EQ(library->changeBlockCount(), 1u);
  EXPECT_EQ(library->albums().size(), 2u);
}

TEST_F(SimpleMediaSaverTest, CheckIfFileExistsInAlbumMakesAMissingAlbumAndAnswersFalseOnFailure) {
  // The check is not read-only: asking about a missing album makes it, then answers false because
  // the new album holds no such asset.
  EXPECT_FALSE(SimpleMediaSaver::checkIfFileExistsInAlbum("x/L0/001", "New"));
  EXPECT_TRUE(library->album("New"));

  // The album cannot be made without its placeholder. The check turns that failure into false
  // instead of letting an exception out.
  library->setGivesAlbumPlaceholder(false);
  EXPECT_FALSE(SimpleMediaSaver::checkIfFileExistsInAlbum("x/L0/001", "Unmakeable"));
}

// What each failing step throws and leaves in the library.
struct FailureCase {
  const char* name;
  std::function<void(FakePhotoLibrary&)> arrange;
  std::optional<std::string> reason;  // PhotoLibraryError's reason; nothing for the library's own error
  bool throws;
  // Counts the blocks tried, applied or not: a row whose single block fails still expects 1 here.
  size_t changeBlocks;
  size_t assets;
  size_t albums;
  size_t assetsInAlbum;
};

TEST_F(SimpleMediaSaverTest, FailureTable) {
  const std::string noPlaceholder =
      "No placeholder for asset creation request, or no asset request (check if video exists at " +
      video.absoluteString() + ")";
  // The four numbers are blocks, assets, albums and assets in albums. With "no album request" the
  // asset was already asked for when the save gives up, so 1, 1, 0, 0 means the call throws and
  // the video is still in the library. In the last row the first block adds nothing; the second
  // makes the asset and another "Trips" beside the old one but cannot file the asset, hence 2, 1,
  // 2, 0.
  const FailureCase cases[] = {
      // Into a new album: one block, so that a failed save leaves no video in no album.
      {"the block fails", [](auto& l) { l.failChangeBlock(0); }, std::nullopt, true, 1, 0, 0, 0},
      {"no creation request", [](auto& l) { l.setGivesCreationRequest(false); }, noPlaceholder, true, 1, 0, 0, 0},
      {"no asset placeholder", [](auto& l) { l.setGivesAssetPlaceholder(false); }, noPlaceholder, true, 1, 0, 0, 0},
      // What only a library that gives the asset's request but not the album's can do.
      {"no album request", [](auto& l) { l.setGivesAlbumCreationRequest(false); }, "Failed to create album", true, 1,
       1, 0, 0},
      {"no album placeholder", [](auto& l) { l.setGivesAlbumPlaceholder(false); }, "Failed to create album", true, 1,
       1, 0, 0},
      {"no album change request", [](auto& l) { l.setGivesAlbumChangeRequest(false); },
       "No change request for album", true, 1, 1, 1, 0},
      // The album made is not looked up afterwards: the block filed the video in it.
      {"made album not found by its identifier", [](auto& l) { l.setFindsCreatedAlbumsByIdentifier(false); },
       std::nullopt, false, 1, 1, 1, 1},
      // Into an album that is there: one block for the asset and its membership.
      {"album there, the block fails", [](auto& l) { l.addAlbum("Trips"); l.failChangeBlock(0); }, std::nullopt, true,
       1, 0, 1, 0},
      {"album there, no creation request", [](auto& l) { l.addAlbum("Trips"); l.setGivesCreationRequest(false); },
       noPlaceholder, true, 1, 0, 1, 0},
      {"album there, no asset placeholder", [](auto& l) { l.addAlbum("Trips"); l.setGivesAssetPlaceholder(false); },
       noPlaceholder, true, 1, 0, 1, 0},
      // The album went away: that block asks for nothing, and one block with a new album follows.
      {"album there, no album change request",
       [](auto& l) { l.addAlbum("Trips"); l.setGivesAlbumChangeRequest(false); }, "No change request for album", true,
       2, 1, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<FakePhotoLibrary>();
    // The library is set up before the platform hands it to the saver, so the fault is in place
    // from the first block on.
    c.arrange(*fresh);
    ScopedPlatform scoped(fake.platform({.photos = fresh, .clock = std::make_shared<FixedClock>()}));
    std::optional<std::string> id;
    try {
      id = SimpleMediaSaver::saveVideo(video, "Trips");
      EXPECT_FALSE(c.throws);
    } catch (const PhotoLibraryError& error) {
      EXPECT_TRUE(c.throws);
      // When a row expects the library's own error, the fallback text matches no reason, so the
      // wrong kind of error fails here with a readable message.
      EXPECT_EQ(error.reason, c.reason.value_or("(the library's own error)"));
    } catch (const PlatformError& error) {
      EXPECT_TRUE(c.throws);
      EXPECT_FALSE(c.reason) << "library error instead of " << *c.reason;
      EXPECT_EQ(error.error()->domain, kPhotosErrorDomain);
    }
    EXPECT_EQ(fresh->changeBlockCount(), c.changeBlocks);
    EXPECT_EQ(fresh->assets().size(), c.assets);
    EXPECT_EQ(fresh->albums().size(), c.albums);
    size_t inAlbum = 0;
    // Summed over all albums, so an asset filed in the wrong one of two still counts.
    for (const auto& album : fresh->albums()) inAlbum += album.assetIdentifiers.size();
    EXPECT_EQ(inAlbum, c.assetsInAlbum);
    if (id) {
      ASSERT_EQ(fresh->assets().size(), 1u);
      EXPECT_EQ(*id, fresh->assets()[0].localIdentifier);
    }
  }
}

TEST_F(SimpleMediaSaverTest, TheAssetRecordsTheGivenOriginalFileName) {
  // The file on disk carries another name than the one given, so the test can see which of them is
  // recorded: the given name wins, and the file's own name is used when none is given.
  std::filesystem::copy_file(dir / "clip.mp4", dir / "clip (1).mp4");
  const URL variant = URL::fileURL((dir / "clip (1).mp4").string());
  const struct {
    std::optional<std::string> given;
    std::string recorded;
  } cases[] = {{"clip.mp4", "clip.mp4"}, {std::nullopt, "clip (1).mp4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    auto fresh = std::make_shared<FakePhotoLibrary>();
    ScopedPlatform scoped(fake.platform({.photos = fresh, .clock = std::make_shared<FixedClock>()}));
    SimpleMediaSaver::saveVideo(variant, "Trips", c.given);
    ASSERT_EQ(fresh->assets().size(), 1u);
    EXPECT_EQ(fresh->assets()[0].fileName, c.recorded);
  }
}

TEST_F(SimpleMediaSaverTest, AFileThatIsNoVideoLooksUpNoAlbum) {
  URL missing = URL::fileURL((dir / "missing file.mp4").string());
  try {
    SimpleMediaSaver::saveVideo(missing, "Trips");
    // FAIL records the failure and returns from the test, so the checks below run just when the
    // save threw.
    FAIL() << "saved a missing file";
  } catch (const PhotoLibraryError& error) {
    EXPECT_TRUE(error.reason.ends_with(missing.absoluteString() + ")")) << error.reason;
  }
  // One block was tried and gave up at the asset, before any album was made.
  EXPECT_EQ(library->changeBlockCount(), 1u);
  EXPECT_TRUE(library->albums().empty());
}

TEST(PhotoLibraryErrorTest, DescriptionIsGenericAndHidesTheReason) {
  PhotoLibraryError error("Failed to create album");
  EXPECT_EQ(error.localizedDescription().find("Failed to create album"), std::string::npos);
  // Two different reasons must give the same text. Together with the check that it is not empty,
  // this rules out a description that hides the reason by saying nothing.
  EXPECT_EQ(error.localizedDescription(), PhotoLibraryError("No created asset").localizedDescription());
  EXPECT_FALSE(error.localizedDescription().empty());
}

}  // namespace
}  // namespace nuvrel
