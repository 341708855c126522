// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sqlite/SQLitePhotoLibrary.h"
#include "support/TemporaryDirectory.h"

namespace nuvrel {

// A library folder in a temporary directory, with helpers that run the usual change blocks.
class LibraryTest : public ::testing::Test {
 protected:
  static constexpr const char* kBundleId = "org.example.app";

  std::string libraryFolder() const { return (temp_.path() / "Library").string(); }
  std::string assetsFolder() const { return libraryFolder() + "/Assets"; }
  std::string databasePath() const { return libraryFolder() + "/Library.sqlite"; }
  // The videos folder of a library made in a given folder, and the folder of one album in it.
  std::string videosFolder() const { return libraryFolder() + "/Videos"; }
  std::string albumFolder(const std::string& folderName) const { return videosFolder() + "/" + folderName; }

  std::unique_ptr<SQLitePhotoLibrary> open(std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(5000),
                                           SQLitePhotoLibrary::AuthorizationPrompt prompt = {},
                                           const std::string& bundleId = kBundleId) const;
  // A library whose change blocks abort the process at their `step`-th step (the crash hook).
  std::unique_ptr<SQLitePhotoLibrary> openAbortingAtStep(int step) const;

  // A copy of a test video under the test's own folder, named `name`.
  std::string sourceVideo(const std::string& name = "clip.mp4") const;

  // Helpers any code of a test may call.
 public:
  // Saves `path` as a new asset in a block of its own: its identifier, or "" when the library
  // gave no request (or the block failed, with `error` set).
  static std::string saveAsset(PhotoLibrary& library, const std::string& path, ErrorRef* error = nullptr);
  // Makes an album and fetches it by its placeholder's identifier.
  static PhotoAssetCollection makeAlbum(PhotoLibrary& library, const std::string& title);
  static ErrorRef addToAlbum(PhotoLibrary& library, const PhotoAssetCollection& album,
                             const std::vector<std::string>& assetIdentifiers);

  static std::vector<SQLitePhotoLibrary::AssetInfo> assets(SQLitePhotoLibrary& library,
                                                           const std::optional<std::string>& title = std::nullopt);
  static std::vector<SQLitePhotoLibrary::AlbumInfo> albums(SQLitePhotoLibrary& library);
 protected:
  // Entry names in Assets/, sorted.
  std::vector<std::string> assetFiles() const;
  // Entry names in an album's folder, sorted; none when it is not there.
  std::vector<std::string> albumFiles(const std::string& folderName) const;

  // Runs `body` in a forked child and yields its wait status; the child ends with body's value.
  static int inChild(const std::function<int()>& body);

  TemporaryDirectory temp_{"nuvrel-sqlite"};
};

std::string readFile(const std::string& path);

}  // namespace nuvrel
