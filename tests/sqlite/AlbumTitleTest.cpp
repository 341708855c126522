// SPDX-License-Identifier: MIT
#include "LibraryTest.h"

namespace nuvrel {
namespace {

using AlbumTitleTest = LibraryTest;

// Every title is its own album and is found only by itself: no case folding, no LIKE
// patterns, no Unicode normalisation, nothing of the text read as SQL.
TEST_F(AlbumTitleTest, TitlesCompareExactly) {
  const std::vector<std::string> titles = {
      "Trips",
      "trips",
      "TRIPS",
      " Trips",
      "Trips ",
      "",
      "%",
      "_",
      "Tri%",
      "T_ips",
      "100% _done_",
      "O'Brien",
      "\"quoted\"",
      "x'); DROP TABLE assets;--",
      "x\"); DROP TABLE albums;--",
      "Caf\xC3\xA9",     // é as one code point (NFC)
      "Cafe\xCC\x81",    // e + combining acute (NFD)
      "CAF\xC3\x89",     // É
      "\xE6\x97\x85\xE8\xA1\x8C",  // 旅行
      std::string("nul\0inside", 10),
      "nul",
      "back\\slash",
  };
  auto library = open();
  for (const auto& title : titles) makeAlbum(*library, title);

  for (const auto& title : titles) {
    auto found = library->fetchAssetCollectionsWithTitle(title);
    ASSERT_EQ(found.size(), 1u) << title;
    EXPECT_EQ(found[0].title, title);
  }
  EXPECT_TRUE(library->fetchAssetCollectionsWithTitle("trips ").empty());
  EXPECT_TRUE(library->fetchAssetCollectionsWithTitle("Caf").empty());
  EXPECT_EQ(albums(*library).size(), titles.size());

  // The tables are all still there and in use.
  std::string id = saveAsset(*library, sourceVideo());
  ASSERT_FALSE(id.empty());
  auto album = library->fetchAssetCollectionsWithTitle("x'); DROP TABLE assets;--").at(0);
  ASSERT_EQ(addToAlbum(*library, album, {id}), nullptr);
  EXPECT_EQ(library->countAssetsInAssetCollection(album, id), 1);
  EXPECT_EQ(assets(*library, "x'); DROP TABLE assets;--").size(), 1u);
  EXPECT_TRUE(assets(*library, "%").empty());
  EXPECT_TRUE(library->integrityCheck().ok());
}

TEST_F(AlbumTitleTest, AlbumsSharingATitleComeInCreationOrder) {
  auto library = open();
  auto first = makeAlbum(*library, "Twins");
  makeAlbum(*library, "Other");
  auto second = makeAlbum(*library, "Twins");
  auto found = library->fetchAssetCollectionsWithTitle("Twins");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].localIdentifier, first.localIdentifier);
  EXPECT_EQ(found[1].localIdentifier, second.localIdentifier);

  // Listing by title takes the assets of every album of that title, each asset once.
  std::string a = saveAsset(*library, sourceVideo("a.mp4"));
  std::string b = saveAsset(*library, sourceVideo("b.mp4"));
  ASSERT_EQ(addToAlbum(*library, second, {b, a}), nullptr);
  ASSERT_EQ(addToAlbum(*library, first, {a}), nullptr);
  auto listed = assets(*library, "Twins");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].localIdentifier, a);
  EXPECT_EQ(listed[0].albums, (std::vector<std::string>{"Twins", "Twins"}));
  EXPECT_EQ(listed[1].localIdentifier, b);
}

TEST_F(AlbumTitleTest, FetchByLocalIdentifiersFindsOnlyAlbums) {
  auto library = open();
  auto trips = makeAlbum(*library, "Trips");
  auto home = makeAlbum(*library, "Home");
  std::string asset = saveAsset(*library, sourceVideo());
  auto found = library->fetchAssetCollectionsWithLocalIdentifiers(
      {home.localIdentifier, asset, "", trips.localIdentifier, trips.localIdentifier.substr(0, 36)});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].title, "Home");
  EXPECT_EQ(found[1].title, "Trips");
  EXPECT_TRUE(library->fetchAssetCollectionsWithLocalIdentifiers({}).empty());
}

}  // namespace
}  // namespace nuvrel
