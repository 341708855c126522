// SPDX-License-Identifier: MIT
// Finding or making an album by title is one step across processes: a creation request for a
// title that another connection made after this one looked it up yields that album, and so does
// a save through the album saver. Two library objects on one folder are two connections to one
// Library.sqlite, as two apps would be (ConcurrencyTest has the same with processes).

#include <functional>
#include <optional>
#include <thread>

#include "LibraryTest.h"
#include "fakes/FakePlatform.h"
#include "media/SimpleMediaSaver.h"
#include "platform/Platform.h"

namespace nuvrel {
namespace {

using AlbumAcrossConnectionsTest = LibraryTest;

// One block of `library` that makes a video asset, asks for an album titled `title` and files
// the asset in it by the request's placeholder. `during` runs inside the block, after the
// album request. Yields the album placeholder (read after the block) and the asset's id.
struct MadeInOneBlock {
  std::string album;
  std::string asset;
};
MadeInOneBlock makeAlbumWithAsset(SQLitePhotoLibrary& library, const std::string& source, const std::string& title,
                                  const std::function<void()>& during = {}) {
  std::optional<PhotoObjectPlaceholder> album;
  std::string asset;
  ErrorRef error = library.performChangesAndWait([&](PhotoChangeRequests& changes) {
    auto video = changes.creationRequestForAssetFromVideo(URL::fileURL(source));
    asset = video->placeholderForCreatedAsset()->localIdentifier();
    album = changes.creationRequestForAssetCollection(title)->placeholderForCreatedAssetCollection();
    if (during) during();
    changes.changeRequestForAssetCollection({album->localIdentifier(), title})->addAssets({asset});
  });
  EXPECT_EQ(error, nullptr) << error->localizedDescription;
  return {album->localIdentifier(), asset};
}

// Makes the album on another thread: a block cannot run inside a block of the same thread.
void makeAlbumElsewhere(SQLitePhotoLibrary& library, const std::string& title) {
  std::thread([&] { LibraryTest::makeAlbum(library, title); }).join();
}

TEST_F(AlbumAcrossConnectionsTest, ARequestTakesTheAlbumAnotherConnectionMadeAfterTheLookUp) {
  struct Case {
    const char* name;
    // What the other connection (`other`) and this one (`self`) do before this one's block,
    // and what the other does while the block records its requests.
    std::function<void(SQLitePhotoLibrary& self, SQLitePhotoLibrary& other)> before;
    bool otherMakesDuringTheBlock;
    bool takesTheOthersAlbum;
    size_t albumsTitledTrips;
  };
  const Case cases[] = {
      {"looked up and missing, then made by the other",
       [](auto& self, auto& other) {
         EXPECT_TRUE(self.fetchAssetCollectionsWithTitle("Trips").empty());
         makeAlbum(other, "Trips");
       },
       false, true, 1},
      {"made by the other while the request waits, without a look-up", [](auto&, auto&) {}, true, true, 1},
      {"made by the other before this one found it", [](auto& self, auto& other) {
         makeAlbum(other, "Trips");
         EXPECT_EQ(self.fetchAssetCollectionsWithTitle("Trips").size(), 1u);
       },
       false, false, 2},
      {"found missing, then made by the other and found", [](auto& self, auto& other) {
         EXPECT_TRUE(self.fetchAssetCollectionsWithTitle("Trips").empty());
         makeAlbum(other, "Trips");
         EXPECT_EQ(self.fetchAssetCollectionsWithTitle("Trips").size(), 1u);
       },
       false, false, 2},
      {"made by this connection itself after its look-up", [](auto& self, auto&) {
         EXPECT_TRUE(self.fetchAssetCollectionsWithTitle("Trips").empty());
         makeAlbum(self, "Trips");
       },
       false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(libraryFolder());
    auto self = open();
    auto other = open();
    std::string source = sourceVideo();
    c.before(*self, *other);
    auto made = makeAlbumWithAsset(*self, source, "Trips", [&] {
      if (c.otherMakesDuringTheBlock) makeAlbumElsewhere(*other, "Trips");
    });

    auto trips = other->fetchAssetCollectionsWithTitle("Trips");
    ASSERT_EQ(trips.size(), c.albumsTitledTrips);
    // The placeholder names the album that holds the asset, found by either connection.
    auto held = other->fetchAssetCollectionsWithLocalIdentifiers({made.album});
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].title, "Trips");
    EXPECT_EQ(other->countAssetsInAssetCollection(held[0], made.asset), 1);
    EXPECT_EQ(made.album == trips.front().localIdentifier, c.takesTheOthersAlbum);
    EXPECT_TRUE(self->integrityCheck().ok());
  }
}

TEST_F(AlbumAcrossConnectionsTest, WithinOneBlockTheOthersAlbumIsTakenOnce) {
  auto self = open();
  auto other = open();
  EXPECT_TRUE(self->fetchAssetCollectionsWithTitle("Trips").empty());
  makeAlbum(*other, "Trips");
  std::optional<PhotoObjectPlaceholder> first, second;
  ASSERT_EQ(self->performChangesAndWait([&](PhotoChangeRequests& changes) {
    first = changes.creationRequestForAssetCollection("Trips")->placeholderForCreatedAssetCollection();
    second = changes.creationRequestForAssetCollection("Trips")->placeholderForCreatedAssetCollection();
  }),
            nullptr);
  auto trips = self->fetchAssetCollectionsWithTitle("Trips");
  ASSERT_EQ(trips.size(), 2u);
  EXPECT_EQ(first->localIdentifier(), trips[0].localIdentifier);
  EXPECT_EQ(second->localIdentifier(), trips[1].localIdentifier);
}

// The library of one app, which lets another app act just before its change block `index`.
class InterleavedLibrary final : public PhotoLibrary {
 public:
  InterleavedLibrary(SQLitePhotoLibrary& inner, size_t index, std::function<void()> otherApp)
      : inner_(inner), index_(index), otherApp_(std::move(otherApp)) {}

  PhotoAuthorizationStatus authorizationStatus() override { return inner_.authorizationStatus(); }
  void requestAuthorization(std::function<void(PhotoAuthorizationStatus)> handler) override {
    inner_.requestAuthorization(std::move(handler));
  }
  ErrorRef performChangesAndWait(const PhotoChangeBlock& block) override {
    if (blocks_++ == index_) otherApp_();
    return inner_.performChangesAndWait(block);
  }
  std::vector<PhotoAssetCollection> fetchAssetCollectionsWithTitle(const std::string& title) override {
    return inner_.fetchAssetCollectionsWithTitle(title);
  }
  std::vector<PhotoAssetCollection> fetchAssetCollectionsWithLocalIdentifiers(
      const std::vector<std::string>& identifiers) override {
    return inner_.fetchAssetCollectionsWithLocalIdentifiers(identifiers);
  }
  int64_t countAssetsInAssetCollection(const PhotoAssetCollection& collection,
                                       const std::string& localIdentifier) override {
    return inner_.countAssetsInAssetCollection(collection, localIdentifier);
  }
  std::vector<std::string> fetchAssetsWithLocalIdentifiers(const std::vector<std::string>& identifiers) override {
    return inner_.fetchAssetsWithLocalIdentifiers(identifiers);
  }

 private:
  SQLitePhotoLibrary& inner_;
  size_t index_;
  std::function<void()> otherApp_;
  size_t blocks_ = 0;
};

TEST_F(AlbumAcrossConnectionsTest, TwoAppsSavingIntoOneNewAlbumFillOneAlbum) {
  auto self = open();
  auto other = open();
  std::string source = sourceVideo();
  std::string othersAsset;
  // The other app makes the album and files its video there after this app found no album
  // and before this app's block (which makes the album, the asset and its membership).
  auto library = std::make_shared<InterleavedLibrary>(*self, 0, [&] {
    othersAsset = makeAlbumWithAsset(*other, source, "Trips").asset;
  });
  FakePlatform fake;
  ScopedPlatform platform(fake.platform({.photos = library}));
  std::string asset = SimpleMediaSaver::saveVideo(URL::fileURL(source), "Trips");

  auto trips = other->fetchAssetCollectionsWithTitle("Trips");
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(other->countAssetsInAssetCollection(trips[0], asset), 1);
  EXPECT_EQ(other->countAssetsInAssetCollection(trips[0], othersAsset), 1);
}

}  // namespace
}  // namespace nuvrel
