#include "platform/fs/LocalFileManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

fs::path makeFolder(const fs::path& parent) {
  std::string pattern = (parent / "nuvrel-fs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

class LocalFileManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  static std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  static URL file(const fs::path& path) { return URL::fileURL(path.string()); }

  fs::path root_ = makeFolder(fs::temp_directory_path());
  LocalFileManager files_{root_ / "app" / "Documents"};
};

TEST_F(LocalFileManagerTest, DocumentsDirectoryIsMadeWithItsParents) {
  auto documents = files_.documentsDirectory();
  ASSERT_TRUE(documents.ok());
  EXPECT_TRUE(documents.value().isFileURL());
  EXPECT_EQ(documents.value().path(), (root_ / "app" / "Documents").string());
  EXPECT_TRUE(fs::is_directory(root_ / "app" / "Documents"));
  EXPECT_TRUE(files_.documentsDirectory().ok());  // already there

  write(root_ / "plain", "x");
  LocalFileManager blocked(root_ / "plain" / "Documents");
  auto error = blocked.documentsDirectory();
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error()->domain, kFileErrorDomain);
  EXPECT_EQ(error.error()->code, ENOTDIR);
  EXPECT_EQ(error.error()->localizedDescription, "Not a directory: " + (root_ / "plain" / "Documents").string());
}

TEST_F(LocalFileManagerTest, FileExistsForAnyEntry) {
  write(root_ / "f", "x");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  EXPECT_TRUE(files_.fileExists((root_ / "f").string()));
  EXPECT_TRUE(files_.fileExists(root_.string()));
  EXPECT_TRUE(files_.fileExists((root_ / "dangling").string()));
  EXPECT_FALSE(files_.fileExists((root_ / "missing").string()));
  EXPECT_FALSE(files_.fileExists(""));
}

TEST_F(LocalFileManagerTest, RemoveItemRemovesFilesAndFoldersAndNamesWhatIsMissing) {
  write(root_ / "f", "x");
  fs::create_directories(root_ / "d" / "e");
  write(root_ / "d" / "e" / "g", "y");
  EXPECT_EQ(files_.removeItem(file(root_ / "f")), nullptr);
  EXPECT_EQ(files_.removeItem(file(root_ / "d")), nullptr);
  EXPECT_FALSE(fs::exists(root_ / "f"));
  EXPECT_FALSE(fs::exists(root_ / "d"));

  auto missing = files_.removeItem(file(root_ / "f"));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->code, ENOENT);
  EXPECT_EQ(missing->localizedDescription, "No such file or directory: " + (root_ / "f").string());

  auto notAFile = files_.removeItem(*URL::fromString("http://127.0.0.1/f"));
  ASSERT_NE(notAFile, nullptr);
  EXPECT_EQ(notAFile->code, EINVAL);
}

TEST_F(LocalFileManagerTest, MoveItemNeverReplacesTheTarget) {
  write(root_ / "a b%.mp4", "moved");
  EXPECT_EQ(files_.moveItem(file(root_ / "a b%.mp4"), file(root_ / "c.mp4")), nullptr);
  EXPECT_EQ(read(root_ / "c.mp4"), "moved");
  EXPECT_FALSE(fs::exists(root_ / "a b%.mp4"));

  write(root_ / "d.mp4", "other");
  auto exists = files_.moveItem(file(root_ / "d.mp4"), file(root_ / "c.mp4"));
  ASSERT_NE(exists, nullptr);
  EXPECT_EQ(exists->domain, kFileErrorDomain);
  EXPECT_EQ(exists->code, EEXIST);
  EXPECT_EQ(exists->localizedDescription, "File exists: " + (root_ / "c.mp4").string());
  EXPECT_EQ(read(root_ / "c.mp4"), "moved");
  EXPECT_EQ(read(root_ / "d.mp4"), "other");

  auto missing = files_.moveItem(file(root_ / "gone"), file(root_ / "e"));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->localizedDescription, "No such file or directory: " + (root_ / "gone").string());
}

TEST_F(LocalFileManagerTest, MoveItemCopiesAcrossFileSystems) {
  const fs::path shm = "/dev/shm";
  struct stat here, there;
  if (::stat(shm.c_str(), &there) != 0 || ::stat(root_.c_str(), &here) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at " << shm;
  }
  fs::path other = makeFolder(shm);
  ASSERT_FALSE(other.empty());
  write(other / "v.mp4", std::string(200000, 'v'));
  write(other / "w.mp4", "w");
  write(root_ / "taken", "taken");
  EXPECT_EQ(files_.moveItem(file(other / "v.mp4"), file(root_ / "v.mp4")), nullptr);
  EXPECT_EQ(read(root_ / "v.mp4"), std::string(200000, 'v'));
  EXPECT_FALSE(fs::exists(other / "v.mp4"));
  auto exists = files_.moveItem(file(other / "w.mp4"), file(root_ / "taken"));
  ASSERT_NE(exists, nullptr);
  EXPECT_EQ(exists->code, EEXIST);
  EXPECT_EQ(read(root_ / "taken"), "taken");
  EXPECT_TRUE(fs::exists(other / "w.mp4"));
  fs::remove_all(other);
}

class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LocalFileManagerDefaultsTest, DocumentsFollowXdgDataHomeElseHome) {
  EnvironmentVariable home("HOME", "/home/someone");
  {
    EnvironmentVariable xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(LocalFileManager::defaultDocumentsDirectory("org.nuvrel.app"), "/data/xdg/org.nuvrel.app/Documents");
  }
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    EnvironmentVariable xdg("XDG_DATA_HOME", unusable);
    EXPECT_EQ(LocalFileManager::defaultDocumentsDirectory("org.nuvrel.app"),
              "/home/someone/.local/share/org.nuvrel.app/Documents");
  }
}

}  // namespace
}  // namespace nuvrel
