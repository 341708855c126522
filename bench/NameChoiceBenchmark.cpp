// SPDX-License-Identifier: MIT
// A save into an album that already holds many videos of the same name: the name is chosen in
// a bounded number of tries, so a save takes as long with 10,000 namesakes as with none.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/sqlite/SQLitePhotoLibrary.h"
#include "support/TemporaryDirectory.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

ErrorRef saveInto(PhotoLibrary& library, const std::string& video, const PhotoAssetCollection& album) {
  return library.performChangesAndWait([&](PhotoChangeRequests& changes) {
    auto request = changes.creationRequestForAssetFromVideo(URL::fileURL(video));
    if (!request) return;
    request->setOriginalFilename("video.mp4");
    if (auto change = changes.changeRequestForAssetCollection(album)) {
      change->addAssets({*request->placeholderForCreatedAsset()});
    }
  });
}

// Rows of `count` more "video (n).mp4" in the album's folder, as saves whose files the user
// has since deleted leave them.
void addNamesakes(const std::string& databasePath, const std::string& albumFolder, int64_t count) {
  sqlite3* db = nullptr;
  if (sqlite3_open(databasePath.c_str(), &db) != SQLITE_OK) return;
  char* sql = sqlite3_mprintf(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1000000 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000 + %lld - 1) "
      "INSERT INTO assets (id, local_identifier, file_name, original_file_name, byte_size, duration, width, "
      "height, creation_date, layout) SELECT i, 'ASSET-' || i || '/L0/001', 'ASSET-' || i, 'video.mp4', 1, 1.0, "
      "160, 120, '2026-01-01T00:00:00.000Z', 2 FROM n;"
      "INSERT INTO album_assets (album_id, asset_id, file_path) "
      "SELECT 1, id, %Q || '/video (' || (id - 1000000 + 2) || ').mp4' FROM assets WHERE id >= 1000000;"
      "COMMIT;",
      static_cast<long long>(count), albumFolder.c_str());
  sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  sqlite3_free(sql);
  sqlite3_close(db);
}

void saveOfATakenName(benchmark::State& state) {
  TemporaryDirectory temp("nuvrel-bench-names");
  const std::string folder = (temp.path() / "Library").string();
  SQLitePhotoLibrary::Options options;
  options.folder = folder;
  options.bundleId = "org.nuvrel.bench";
  auto library = std::make_unique<SQLitePhotoLibrary>(options);
  const std::string video = (temp.path() / "video.mp4").string();
  std::filesystem::copy_file(TestVideos::video(), video);
  PhotoAssetCollection album;
  std::optional<PhotoObjectPlaceholder> placeholder;
  library->performChangesAndWait([&](PhotoChangeRequests& changes) {
    placeholder = changes.creationRequestForAssetCollection("Big")->placeholderForCreatedAssetCollection();
  });
  album = {placeholder->localIdentifier(), "Big"};
  saveInto(*library, video, album);
  if (state.range(0) > 0) addNamesakes(folder + "/Library.sqlite", folder + "/Videos/Big", state.range(0));

  for (auto _ : state) {
    if (ErrorRef error = saveInto(*library, video, album)) {
      state.SkipWithError(error->localizedDescription.c_str());
      break;
    }
  }
}
BENCHMARK(saveOfATakenName)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nuvrel
