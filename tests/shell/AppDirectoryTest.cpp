// SPDX-License-Identifier: MIT
#include "apps/shell/AppDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

// app/ holds the pages; secret.txt and outside/ sit next to it, reachable only by escaping.
class AppDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nuvrel-appdir-XXXXXX";
    base_ = mkdtemp(pattern);
    app_ = base_ / "app";
    fs::create_directories(app_ / "sub");
    fs::create_directories(base_ / "outside");
    write(app_ / "index.html");
    write(app_ / "sub" / "a b.css");
    write(base_ / "secret.txt");
    write(base_ / "outside" / "secret.txt");
    fs::create_symlink(app_ / "index.html", app_ / "link-in");
    fs::create_symlink(base_ / "secret.txt", app_ / "link-out");
    fs::create_directory_symlink(base_ / "outside", app_ / "dir-out");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& file) { std::ofstream(file) << "x"; }

  fs::path base_;
  fs::path app_;
};

TEST_F(AppDirectoryTest, ServesFilesInsideTheFolderOnly) {
  auto directory = AppDirectory::open(app_);
  ASSERT_TRUE(directory);
  auto root = fs::canonical(app_);

  struct Case {
    const char* path;
    const char* file;  // relative to the app; null when refused
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"//index.html", "index.html"},
      {"/./index.html", "index.html"},
      {"/sub/a%20b.css", "sub/a b.css"},
      {"/link-in", "index.html"},       // a link that stays inside is fine
      {"/sub/../index.html", nullptr},  // no ".." at all, even one that stays inside
      {"/../secret.txt", nullptr},
      {"/%2e%2e/secret.txt", nullptr},  // escaped dots are dots
      {"/sub/%2E%2E/%2E%2E/secret.txt", nullptr},
      {"/..%2fsecret.txt", nullptr},     // an escaped slash still splits segments
      {"/link-out", nullptr},            // a symlink to a file outside
      {"/dir-out/secret.txt", nullptr},  // a symlinked folder outside
      {"/sub", nullptr},                 // folders are not files
      {"/missing.html", nullptr},
      {"/index.html%00.js", nullptr},
      {"/bad%zz", nullptr},
      {"/bad%4", nullptr},
      {"index.html", nullptr},  // not an absolute path
  };
  for (const auto& c : cases) {
    auto resolved = directory->resolve(c.path);
    if (c.file) {
      ASSERT_TRUE(resolved) << c.path;
      EXPECT_EQ(*resolved, root / c.file) << c.path;
    } else {
      EXPECT_FALSE(resolved) << c.path << " gave " << resolved.value_or("");
    }
  }
}

TEST_F(AppDirectoryTest, OpensFoldersOnly) {
  EXPECT_FALSE(AppDirectory::open(app_ / "index.html"));
  EXPECT_FALSE(AppDirectory::open(base_ / "missing"));
  auto throughLink = AppDirectory::open(app_ / "dir-out");
  ASSERT_TRUE(throughLink);
  EXPECT_EQ(throughLink->root(), fs::canonical(base_ / "outside"));
}

TEST(AppDirectoryMimeTypeTest, ByExtensionWhateverTheCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"PAGE.HTM", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"photo.JPG", "image/jpeg"},
      {"clip.mp4", "video/mp4"},
      {"code.wasm", "application/wasm"},
      {"archive.bin", "application/octet-stream"},
      {"README", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(AppDirectory::mimeTypeFor(file), type) << file;
}

}  // namespace
}  // namespace nuvrel
