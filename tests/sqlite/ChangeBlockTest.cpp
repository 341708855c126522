// SPDX-License-Identifier: MIT
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include "LibraryTest.h"
#include "fakes/FakePlatform.h"
#include "media/SimpleMediaSaver.h"
#include "platform/sqlite/LibraryError.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

using ChangeBlockTest = LibraryTest;

// An upper-case version 4 UUID (the fixed 4, then 8, 9, A or B at the head of the fourth group)
// and the ending that asset identifiers carry. The UUID is the first 36 characters.
const std::regex kAssetIdentifier("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}/L0/001");
// Gives a time in UTC cut to whole seconds, 19 characters such as 2026-12-18T11:43:34. The fields
// run from year to second at fixed width, so comparing two such strings as text compares the
// times.
std::string isoSeconds(std::chrono::system_clock::time_point time) {
  auto t = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

// Differs from the asset form only in its ending, 040 for 001, so no identifier can match both.
const std::regex kAlbumIdentifier("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}/L0/040");

TEST_F(ChangeBlockTest, SavesVideoWithItsMetadataAndFilesItInAnAlbum) {
  auto library = open();
  ASSERT_EQ(library->openError(), nullptr);
  std::string source = sourceVideo("Holiday clip.mp4");
  // 1797594214 seconds is 2026-12-18 11:43:34 UTC. The odd 123 milliseconds are there so that a
  // date kept only to the second would fail the creationDate check below.
  const auto date = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797594214123));

  std::string assetId;
  ErrorRef error = library->performChangesAndWait([&](PhotoChangeRequests& changes) {
    auto request = changes.creationRequestForAssetFromVideo(URL::fileURL(source));
    ASSERT_NE(request, nullptr);
    request->setCreationDate(date);
    // The placeholder has its identifier while the block is still running, before anything is
    // applied. The checks below rely on the stored asset keeping it.
    assetId = request->placeholderForCreatedAsset()->localIdentifier();
  });
  // The streamed message is evaluated only when the assertion fails, so error is not null where it
  // is dereferenced.
  ASSERT_EQ(error, nullptr) << error->localizedDescription;
  EXPECT_TRUE(std::regex_match(assetId, kAssetIdentifier)) << assetId;

  PhotoAssetCollection album = makeAlbum(*library, "Trips");
  EXPECT_TRUE(std::regex_match(album.localIdentifier, kAlbumIdentifier)) << album.localIdentifier;
  EXPECT_EQ(album.title, "Trips");
  EXPECT_EQ(library->countAssetsInAssetCollection(album, assetId), 0);
  ASSERT_EQ(addToAlbum(*library, album, {assetId}), nullptr);
  EXPECT_EQ(library->countAssetsInAssetCollection(album, assetId), 1);
  // Assets are counted by local identifier, so the file name of the same asset matches nothing.
  EXPECT_EQ(library->countAssetsInAssetCollection(album, "Holiday clip.mp4"), 0);
  // Adding it again changes nothing.
  ASSERT_EQ(addToAlbum(*library, album, {assetId}), nullptr);

  auto listed = assets(*library, "Trips");
  ASSERT_EQ(listed.size(), 1u);
  const auto& asset = listed.front();
  EXPECT_EQ(asset.localIdentifier, assetId);
  EXPECT_EQ(asset.albums, std::vector<std::string>{"Trips"});
  EXPECT_EQ(asset.originalFileName, "Holiday clip.mp4");
  EXPECT_EQ(asset.bytes, static_cast<int64_t>(std::filesystem::file_size(source)));
  EXPECT_EQ(asset.width, 160);
  EXPECT_EQ(asset.height, 120);
  EXPECT_NEAR(asset.duration, 2.0, 0.05);
  EXPECT_EQ(asset.creationDate, "2026-12-18T11:43:34.123Z");
  // Filed in the album's folder under its own name; nothing waits in Assets any more.
  EXPECT_EQ(asset.path, albumFolder("Trips") + "/Holiday clip.mp4");
  EXPECT_FALSE(asset.missing);
  EXPECT_TRUE(assetFiles().empty());
  EXPECT_EQ(readFile(asset.path), readFile(source));
  EXPECT_TRUE(TestVideos::ffprobeReadable(asset.path));

  auto listedAlbums = albums(*library);
  ASSERT_EQ(listedAlbums.size(), 1u);
  EXPECT_EQ(listedAlbums[0].localIdentifier, album.localIdentifier);
  // Still one after the second add above: filing an asset twice in an album makes one membership.
  EXPECT_EQ(listedAlbums[0].assetCount, 1);
  EXPECT_TRUE(library->integrityCheck().ok());

  // A fresh object on the folder sees the same library.
  auto reopened = open();
  // The album value came from the first object; its identifier is enough for the second object to
  // find the album.
  EXPECT_EQ(reopened->countAssetsInAssetCollection(album, assetId), 1);
}

TEST_F(ChangeBlockTest, TheOriginalFileNameIsTheOneSetOnTheRequestWhenItIsAName) {
  const struct {
    std::optional<std::string> set;
    std::string recorded;
  } cases[] = {
      {"clip.mp4", "clip.mp4"},
      {std::nullopt, "clip (1).mp4"},
      // Not a file name: the file's own name is kept.
      {"", "clip (1).mp4"},
      {"..", "clip (1).mp4"},
      {"../clip.mp4", "clip (1).mp4"},
      {std::string("clip\0.mp4", 10), "clip (1).mp4"},
  };
  auto library = open();
  // The source is named unlike every name set in the cases, so a fallback to the file's own name
  // shows in the result.
  std::string source = sourceVideo("clip (1).mp4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.value_or("(none)"));
    std::string id;
    ASSERT_EQ(library->performChangesAndWait([&](PhotoChangeRequests& changes) {
      auto request = changes.creationRequestForAssetFromVideo(URL::fileURL(source));
      // No value means that the setter is not called at all, which is a different case from
      // setting an empty name.
      if (c.set) request->setOriginalFilename(*c.set);
      id = request->placeholderForCreatedAsset()->localIdentifier();
    }),
              nullptr);
    auto listed = assets(*library);
    ASSERT_FALSE(listed.empty());
    // All cases save into one library, so the list grows by one each round with the newest asset
    // last. Checking the identifier first makes sure that the name below is this round's.
    EXPECT_EQ(listed.back().localIdentifier, id);
    EXPECT_EQ(listed.back().originalFileName, c.recorded);
  }
}

TEST_F(ChangeBlockTest, OneBlockMakesAssetAlbumAndMembershipTogether) {
  auto library = open();
  std::string source = sourceVideo();
  // Lower bound for the stored date. Being cut to the second it can only be early: a block run at
  // 10:00:00.900 is compared as 10:00:00 on both sides.
  std::string before = isoSeconds(std::chrono::system_clock::now());
  std::string assetId, albumId;
  ErrorRef error = library->performChangesAndWait([&](PhotoChangeRequests& changes) {
    assetId = changes.creationRequestForAssetFromVideo(URL::fileURL(source))->placeholderForCreatedAsset()->localIdentifier();
    albumId = changes.creationRequestForAssetCollection("New")->placeholderForCreatedAssetCollection()->localIdentifier();
    // The album exists only as a request here. Its placeholder's identifier must already be
    // accepted, as must the asset's in addAssets, so that one block can make an album and fill it.
    auto change = changes.changeRequestForAssetCollection({albumId, "New"});
    ASSERT_NE(change, nullptr);
    change->addAssets({{assetId}});
  });
  ASSERT_EQ(error, nullptr) << error->localizedDescription;
  auto listed = assets(*library, "New");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].localIdentifier, assetId);
  // No date set: the moment of the block, in UTC.
  std::string after = isoSeconds(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(listed[0].creationDate, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  // The first 19 characters leave out the milliseconds and the Z, which gives the form that
  // isoSeconds returns.
  EXPECT_GE(listed[0].creationDate.substr(0, 19), before);
  EXPECT_LE(listed[0].creationDate.substr(0, 19), after);
}

TEST_F(ChangeBlockTest, IdentifiersAreFreshEveryTime) {
  auto library = open();
  std::set<std::string> seen;
  ErrorRef error = library->performChangesAndWait([&](PhotoChangeRequests& changes) {
    for (int i = 0; i < 200; ++i) {
      std::string id = changes.creationRequestForAssetCollection("Same")->placeholderForCreatedAssetCollection()->localIdentifier();
      // Only the UUID is compared, and insert reports false for one already seen. The titles are
      // all equal, so an identifier derived from the title would repeat at once.
      EXPECT_TRUE(seen.insert(id.substr(0, 36)).second) << id;
    }
  });
  ASSERT_EQ(error, nullptr);
  EXPECT_EQ(library->fetchAssetCollectionsWithTitle("Same").size(), 200u);
}

TEST_F(ChangeBlockTest, StoresTheFileByHardLinkOnOneFileSystemAndByCopyAcrossThem) {
  auto library = open();
  struct Case {
    const char* name;
    std::string folder;
  };
  std::vector<Case> cases = {{"same file system", temp_.path().string()}};
  struct stat shm {}, lib {};
  // The second case needs /dev/shm on another device than the library. Where it is absent or on
  // the same device, only the first case runs.
  if (stat("/dev/shm", &shm) == 0 && stat(libraryFolder().c_str(), &lib) == 0 && shm.st_dev != lib.st_dev) {
    cases.push_back({"another file system", "/dev/shm"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id keeps test processes that run at the same time from using one source file in
    // /dev/shm.
    std::string source = c.folder + "/nuvrel-source-" + std::to_string(getpid()) + ".mp4";
    std::filesystem::copy_file(TestVideos::video(), source, std::filesystem::copy_options::overwrite_existing);
    std::string id = saveAsset(*library, source);
    ASSERT_FALSE(id.empty());
    std::string stored;
    for (const auto& a : assets(*library)) {
      if (a.localIdentifier == id) stored = a.path;
    }
    struct stat s {}, t {};
    ASSERT_EQ(stat(source.c_str(), &s), 0);
    ASSERT_EQ(stat(stored.c_str(), &t), 0);
    // A hard link is the same inode on the same device. Both numbers are compared because inode
    // numbers are unique only within one file system. A hard link cannot cross file systems, so
    // there the stored file must be another one.
    EXPECT_EQ(s.st_dev == t.st_dev && s.st_ino == t.st_ino, c.folder != "/dev/shm");
    // The stored video outlives the download it came from.
    std::filesystem::remove(source);
    // Removing the source takes away one name of a linked file, and its data stays under the
    // other. A copy has data of its own.
    EXPECT_TRUE(TestVideos::ffprobeReadable(stored));
  }
  EXPECT_TRUE(library->integrityCheck().ok());
}

TEST_F(ChangeBlockTest, LargeVideoIsStoredWithoutBeingRead) {
  auto library = open();
  // The value is 3221225472, which in a signed 32-bit field would read back as -1073741824. The
  // operand is widened before the shift, since 3 << 30 does not fit in a 32-bit int.
  const int64_t size = int64_t{3} << 30;  // above 2^31: sizes are 64-bit all the way
  // Sparse, and not copied here: copying would write all of it.
  std::string source = TestVideos::largeVideo(size);
  std::string id = saveAsset(*library, source);
  ASSERT_FALSE(id.empty());
  auto listed = assets(*library);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].bytes, size);
  EXPECT_EQ(listed[0].width, 160);
  EXPECT_NEAR(listed[0].duration, 2.0, 0.05);
}

// Whatever fails while a block's requests are applied, nothing of the block is left: no row,
// no file, and the video files given stay where they were.
TEST_F(ChangeBlockTest, ABlockThatFailsLeavesNothing) {
  struct Case {
    const char* name;
    LibraryError::Code code;
    // Runs inside the block after one asset and one album have been requested.
    std::function<void(PhotoChangeRequests&, const std::string& assetId, const std::string& albumId)> more;
  };
  // Made once for all cases and used up by the second. The cases hold this path and
  // existingAlbumId by reference, so they see the album identifier assigned anew in each round.
  const std::string second = sourceVideo("second.mp4");
  std::string existingAlbumId;
  const Case cases[] = {
      {"an unknown asset identifier", LibraryError::notFound,
       [](PhotoChangeRequests& changes, const std::string& assetId, const std::string& albumId) {
         // The valid asset comes first and the unknown one second, so a membership that could be
         // made must not survive the one that could not.
         changes.changeRequestForAssetCollection({albumId, ""})->addAssets({{assetId}, {"NOT-AN-ASSET/L0/001"}});
       }},
      {"a video file gone before the apply", LibraryError::notFound,
       [&](PhotoChangeRequests& changes, const std::string&, const std::string&) {
         // The file is still there when the request is made, so the request is granted. Its loss
         // can show only when the block is applied.
         ASSERT_NE(changes.creationRequestForAssetFromVideo(URL::fileURL(second)), nullptr);
         std::filesystem::remove(second);
       }},
      {"an album removed meanwhile by another program", LibraryError::notFound,
       [&](PhotoChangeRequests& changes, const std::string& assetId, const std::string&) {
         auto change = changes.changeRequestForAssetCollection({existingAlbumId, "Old"});
         ASSERT_NE(change, nullptr);
         change->addAssets({{assetId}});
         // A connection of its own plays the other program. The album goes after its change
         // request has been granted, so the failure has to come from applying the block.
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(databasePath().c_str(), &db), SQLITE_OK);
         sqlite3_exec(db, "DELETE FROM albums WHERE title = 'Old'", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round ends with a successful save, so the folder is cleared first; otherwise the
    // checks for no assets and no files would meet the last round's.
    std::filesystem::remove_all(libraryFolder());
    auto library = open();
    existingAlbumId = makeAlbum(*library, "Old").localIdentifier;
    std::string first = sourceVideo("first.mp4");
    ErrorRef error = library->performChangesAndWait([&](PhotoChangeRequests& changes) {
      std::string assetId =
          changes.creationRequestForAssetFromVideo(URL::fileURL(first))->placeholderForCreatedAsset()->localIdentifier();
      std::string albumId =
          changes.creationRequestForAssetCollection("New")->placeholderForCreatedAssetCollection()->localIdentifier();
      c.more(changes, assetId, albumId);
    });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, kPhotosErrorDomain);
    EXPECT_EQ(error->code, c.code) << error->localizedDescription;
    EXPECT_TRUE(assets(*library).empty());
    EXPECT_TRUE(library->fetchAssetCollectionsWithTitle("New").empty());
    EXPECT_TRUE(assetFiles().empty());
    // Nor the album folders it made: "Old" had none, so the videos folder goes too.
    EXPECT_FALSE(std::filesystem::exists(videosFolder()));
    EXPECT_TRUE(std::filesystem::exists(first));
    const auto report = library->integrityCheck();
    // All three parts are checked because ok() does not cover everything: the next test has an
    // unfiled video in a report that is still ok().
    EXPECT_TRUE(report.ok() && report.strays.empty() && report.unfiled.empty());
    // The library goes on working.
    EXPECT_FALSE(saveAsset(*library, first).empty());
  }
}

// A save into a new album whose folder cannot be made (here the videos folder is a file of the
// user's) fails whole: no video in no album, no album. A video that a save cut short left in no
// album, waiting in Assets, is shown by the check.
TEST_F(ChangeBlockTest, ASaveIntoAnAlbumWhoseFolderCannotBeMadeLeavesNoVideo) {
  // Shared because the platform set up below takes the library as well. saveVideo is handed no
  // library and gets this one through that platform.
  std::shared_ptr<SQLitePhotoLibrary> library = open();
  FakePlatform fake;
  ScopedPlatform scoped(fake.platform({.photos = library}));
  { std::ofstream(videosFolder()) << "the user's"; }
  const std::string video = sourceVideo();
  EXPECT_THROW(SimpleMediaSaver::saveVideo(URL::fileURL(video), "New", "clip.mp4"), PlatformError);
  EXPECT_TRUE(assets(*library).empty());
  EXPECT_TRUE(albums(*library).empty());
  EXPECT_TRUE(assetFiles().empty());
  EXPECT_EQ(readFile(videosFolder()), "the user's");
  EXPECT_TRUE(std::filesystem::exists(video));
  auto report = library->integrityCheck();
  EXPECT_TRUE(report.ok() && report.strays.empty() && report.unfiled.empty());

  // Saved without being added to an album, which is the state an interrupted save leaves: a
  // complete asset that no album holds.
  const std::string waiting = saveAsset(*library, video);
  ASSERT_FALSE(waiting.empty());
  report = library->integrityCheck();
  ASSERT_EQ(report.unfiled.size(), 1u);
  EXPECT_NE(report.unfiled[0].find(waiting), std::string::npos) << report.unfiled[0];
  // An unfiled video is listed but is not a problem in itself, so ok() stays true.
  EXPECT_TRUE(report.ok() && report.strays.empty());
}

TEST_F(ChangeBlockTest, EmptyBlockSucceedsAndRequestsKeptPastTheirBlockChangeNothing) {
  auto library = open();
  EXPECT_EQ(library->performChangesAndWait([](PhotoChangeRequests&) {}), nullptr);

  PhotoAssetCollection album = makeAlbum(*library, "Kept");
  std::string assetId = saveAsset(*library, sourceVideo());
  std::shared_ptr<PhotoAssetCollectionChangeRequest> kept;
  ASSERT_EQ(library->performChangesAndWait([&](PhotoChangeRequests& changes) {
    kept = changes.changeRequestForAssetCollection(album);
  }),
            nullptr);
  ASSERT_NE(kept, nullptr);
  // The block that granted this request has ended, so the call has nothing left to act on and must
  // do no harm.
  kept->addAssets({{assetId}});
  // A further block gives a late add its chance to be applied, had it stayed queued. The count
  // below shows that it did not.
  EXPECT_EQ(library->performChangesAndWait([](PhotoChangeRequests&) {}), nullptr);
  EXPECT_EQ(library->countAssetsInAssetCollection(album, assetId), 0);
}

TEST_F(ChangeBlockTest, NoChangeRequestForAnAlbumThatIsNotThere) {
  auto library = open();
  PhotoAssetCollection album = makeAlbum(*library, "Real");
  std::string assetId = saveAsset(*library, sourceVideo());
  ErrorRef error = library->performChangesAndWait([&](PhotoChangeRequests& changes) {
    // The title is that of an existing album and the identifier is well formed but unknown: the
    // identifier decides, not the title.
    EXPECT_EQ(changes.changeRequestForAssetCollection({"00000000-0000-4000-8000-000000000000/L0/040", "Real"}),
              nullptr);
    // An asset's identifier does not name an album.
    EXPECT_EQ(changes.changeRequestForAssetCollection({assetId, "Real"}), nullptr);
    EXPECT_NE(changes.changeRequestForAssetCollection(album), nullptr);
  });
  EXPECT_EQ(error, nullptr);
}

TEST_F(ChangeBlockTest, ABlockCannotPerformAnotherBlock) {
  auto library = open();
  ErrorRef inner;
  ErrorRef outer = library->performChangesAndWait([&](PhotoChangeRequests& changes) {
    // Requested before the nested call, so the check on "Outer" also shows that the refusal inside
    // does not lose what the outer block had asked for.
    changes.creationRequestForAssetCollection("Outer");
    // Comes back with an error instead of waiting for the outer block, which could not end while
    // this call waited inside it.
    inner = library->performChangesAndWait([](PhotoChangeRequests& nested) {
      nested.creationRequestForAssetCollection("Inner");
    });
  });
  EXPECT_EQ(outer, nullptr);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->code, LibraryError::invalidRequest);
  EXPECT_EQ(library->fetchAssetCollectionsWithTitle("Outer").size(), 1u);
  EXPECT_TRUE(library->fetchAssetCollectionsWithTitle("Inner").empty());
}

// A group of blocks is one transaction in which each block is applied whole or not at all:
// rows that fail (an asset that is no asset) and a file that cannot be placed (its video went
// after the block asked for it) fail their own block, and nothing of them is left; the other
// blocks are applied, same-named videos under names of their own.
TEST_F(ChangeBlockTest, AGroupAppliesEachBlockOnItsOwn) {
  auto library = open();
  PhotoAssetCollection album = makeAlbum(*library, "Trips");
  // Builds a block that saves a video under the shared name clip.mp4, files it, then runs an
  // optional extra step. The block runs after this lambda has returned, so source and then are
  // copied into it; album is held by reference and outlives the group.
  auto saveInto = [&](const std::string& source, std::function<void(PhotoChangeRequests&)> then = nullptr) {
    return [&album, source, then](PhotoChangeRequests& changes) {
      auto request = changes.creationRequestForAssetFromVideo(URL::fileURL(source));
      ASSERT_NE(request, nullptr);
      request->setOriginalFilename("clip.mp4");
      changes.changeRequestForAssetCollection(album)->addAssets({*request->placeholderForCreatedAsset()});
      if (then) then(changes);
    };
  };
  const std::string gone = sourceVideo("gone.mp4");
  // Returns one entry per block in the order given, null for a block that was applied.
  const std::vector<ErrorRef> errors = library->performChangeGroupAndWait({
      saveInto(sourceVideo("one.mp4")),
      saveInto(sourceVideo("two.mp4"),
               [&](PhotoChangeRequests& changes) {
                 // The block's own video is good and was requested first, so leaving nothing means
                 // undoing its row and its file as well.
                 changes.changeRequestForAssetCollection(album)->addAssets({PhotoObjectPlaceholder("none/L0/001")});
               }),
      saveInto(sourceVideo("three.mp4")),
      saveInto(gone, [&](PhotoChangeRequests&) { std::filesystem::remove(gone); }),
      saveInto(sourceVideo("four.mp4")),
  });
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], nullptr);
  ASSERT_NE(errors[1], nullptr);
  EXPECT_EQ(errors[1]->code, LibraryError::notFound) << errors[1]->localizedDescription;
  EXPECT_EQ(errors[2], nullptr);
  EXPECT_NE(errors[3], nullptr);
  EXPECT_EQ(errors[4], nullptr);

  // The first, third and fifth blocks end up with clip.mp4, clip (2).mp4 and clip (3).mp4; the
  // failed ones leave no gap in the numbers. A space sorts before a dot, so the plain name comes
  // last.
  EXPECT_EQ(albumFiles("Trips"), (std::vector<std::string>{"clip (2).mp4", "clip (3).mp4", "clip.mp4"}));
  EXPECT_EQ(assets(*library, "Trips").size(), 3u);
  EXPECT_EQ(assets(*library).size(), 3u);
  const auto report = library->integrityCheck();
  // Compared with an empty list rather than tested with empty(), so that a failure prints the
  // entries.
  EXPECT_EQ(report.problems, std::vector<std::string>{});
  EXPECT_EQ(report.strays, std::vector<std::string>{});
  EXPECT_EQ(report.unfiled, std::vector<std::string>{});
}

}  // namespace
}  // namespace nuvrel
