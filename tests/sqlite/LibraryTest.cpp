// SPDX-License-Identifier: MIT
#include "LibraryTest.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/TestVideos.h"

namespace nuvrel {

// Makes a new library object on the same folder at each call, so a test can hold several at once
// or reopen after a change on disk. A library that cannot be opened still yields an object; its
// openError() tells why.
std::unique_ptr<SQLitePhotoLibrary> LibraryTest::open(std::chrono::milliseconds busyTimeout,
                                                      SQLitePhotoLibrary::AuthorizationPrompt prompt,
                                                      const std::string& bundleId) const {
  SQLitePhotoLibrary::Options options;
  options.folder = libraryFolder();
  options.bundleId = bundleId;
  options.prompt = std::move(prompt);
  options.busyTimeout = busyTimeout;
  return std::make_unique<SQLitePhotoLibrary>(std::move(options));
}

// The busy timeout and the prompt are left at the defaults of Options, unlike in open(). Use it
// inside inChild(), as the abort ends the calling process.
std::unique_ptr<SQLitePhotoLibrary> LibraryTest::openAbortingAtStep(int step) const {
  SQLitePhotoLibrary::Options options;
  options.folder = libraryFolder();
  options.bundleId = kBundleId;
  options.abortAtStep = step;
  return std::make_unique<SQLitePhotoLibrary>(std::move(options));
}

std::string LibraryTest::sourceVideo(const std::string& name) const {
  auto folder = temp_.path() / "sources";
  std::filesystem::create_directories(folder);
  auto path = folder / name;
  // Overwriting lets a test ask for the same name again, as loops over cases do. The copies lie
  // beside the library folder, not in it, so removing the library leaves them alone.
  std::filesystem::copy_file(TestVideos::video(), path, std::filesystem::copy_options::overwrite_existing);
  return path.string();
}

// The placeholder's identifier is known inside the block, before anything is committed. It is
// therefore returned only if the whole block succeeded; a refused request leaves it empty without
// an error.
std::string LibraryTest::saveAsset(PhotoLibrary& library, const std::string& path, ErrorRef* error) {
  std::string identifier;
  ErrorRef result = library.performChangesAndWait([&](PhotoChangeRequests& changes) {
    auto request = changes.creationRequestForAssetFromVideo(URL::fileURL(path));
    if (request) identifier = request->placeholderForCreatedAsset()->localIdentifier();
  });
  if (error != nullptr) *error = result;
  return result ? "" : identifier;
}

PhotoAssetCollection LibraryTest::makeAlbum(PhotoLibrary& library, const std::string& title) {
  std::optional<PhotoObjectPlaceholder> placeholder;
  ErrorRef error = library.performChangesAndWait([&](PhotoChangeRequests& changes) {
    placeholder = changes.creationRequestForAssetCollection(title)->placeholderForCreatedAssetCollection();
  });
  // The text after << is evaluated only when the check fails, so a null error is not dereferenced
  // on success. The same holds for the other checks here.
  EXPECT_EQ(error, nullptr) << error->localizedDescription;
  // Read once applied: the library may have settled it on an album another process made.
  auto found = library.fetchAssetCollectionsWithLocalIdentifiers({placeholder->localIdentifier()});
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? PhotoAssetCollection{} : found.front();
}

ErrorRef LibraryTest::addToAlbum(PhotoLibrary& library, const PhotoAssetCollection& album,
                                 const std::vector<std::string>& assetIdentifiers) {
  return library.performChangesAndWait([&](PhotoChangeRequests& changes) {
    auto request = changes.changeRequestForAssetCollection(album);
    // A failed ASSERT returns from the block only, not from addToAlbum or the test; the block then
    // ends with no assets added.
    ASSERT_NE(request, nullptr);
    std::vector<PhotoObjectPlaceholder> placeholders;
    // Placeholders are built from bare identifiers, so assets saved by earlier blocks can be added
    // as well as new ones.
    for (const auto& id : assetIdentifiers) placeholders.push_back({id});
    request->addAssets(placeholders);
  });
}

std::vector<SQLitePhotoLibrary::AssetInfo> LibraryTest::assets(SQLitePhotoLibrary& library,
                                                              const std::optional<std::string>& title) {
  std::vector<SQLitePhotoLibrary::AssetInfo> result;
  ErrorRef error = library.listAssets(title, result);
  EXPECT_EQ(error, nullptr) << error->localizedDescription;
  return result;
}

std::vector<SQLitePhotoLibrary::AlbumInfo> LibraryTest::albums(SQLitePhotoLibrary& library) {
  std::vector<SQLitePhotoLibrary::AlbumInfo> result;
  ErrorRef error = library.listAlbums(result);
  EXPECT_EQ(error, nullptr) << error->localizedDescription;
  return result;
}

std::vector<std::string> LibraryTest::assetFiles() const { return temp_.entries(assetsFolder()); }

std::vector<std::string> LibraryTest::albumFiles(const std::string& folderName) const {
  if (!std::filesystem::is_directory(albumFolder(folderName))) return {};
  return temp_.entries(albumFolder(folderName));
}

int LibraryTest::inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // Tests abort children on purpose, many times over, so core files are turned off for them.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // This code stays if the body throws, which sets an exception apart from the 0 or 1 the bodies
    // return.
    int code = 100;
    try {
      code = body();
    } catch (...) {
    }
    // Leaving by _exit skips exit handlers and destructors in the child. Otherwise the copied
    // fixture could clean up the temporary directory that the parent still uses.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // This is the raw wait status, not the exit code: read it with WIFSIGNALED, WTERMSIG, WIFEXITED
  // or WEXITSTATUS.
  return status;
}

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace nuvrel
