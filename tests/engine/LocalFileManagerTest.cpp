// SPDX-License-Identifier: MIT
#include "platform/fs/LocalFileManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/LocalFileClaim.h"
#include "platform/fs/PendingRemovals.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

// Exercises a file manager on real files: bodies written under a fresh temporary folder are placed
// at names in app/Documents, and each successful placement gives back a claim. While that claim is
// held the placed file is not replaced; once it is let go, or its process dies, the file counts as
// a leftover. Many tests therefore hinge on how long a claim variable lives. Later tests build a
// second manager over the same documents folder, which carries out the removals recorded beside
// it, and the last one checks the default folder from environment variables without touching the
// disk.
fs::path makeFolder(const fs::path& parent) {
  std::string pattern = (parent / "nuvrel-fs-XXXXXX").string();
  // mkdtemp writes the chosen name over the trailing X characters, so it needs the string's own
  // writable buffer, and pattern holds the real path afterwards. On failure the path is empty,
  // which callers can test for.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

class LocalFileManagerTest : public ::testing::Test {
 protected:
  // Runs after the test body, so claims held in its local variables are already gone. remove_all
  // deletes symbolic links themselves and does not follow them.
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream is closed at the end of the statement, so the bytes can be read by the
  // next one. An existing file is truncated first and stays the same file.
  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  static std::string read(const fs::path& path) {
    // A path that cannot be opened reads as an empty string, so comparing with non-empty text also
    // proves that the file is there.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  static URL file(const fs::path& path) { return URL::fileURL(path.string()); }

  // Must stay above files_, whose initialiser reads it: members are initialised in the order they
  // are declared. GoogleTest builds a new fixture object for each test, so no two tests share a
  // folder.
  fs::path root_ = makeFolder(fs::temp_directory_path());
  // The fixture makes neither app nor Documents; tests that put something there call
  // documentsDirectory() first.
  LocalFileManager files_{root_ / "app" / "Documents"};
};

TEST_F(LocalFileManagerTest, DocumentsDirectoryIsMadeWithItsParents) {
  auto documents = files_.documentsDirectory();
  ASSERT_TRUE(documents.ok());
  EXPECT_TRUE(documents.value().isFileURL());
  EXPECT_EQ(documents.value().path(), (root_ / "app" / "Documents").string());
  EXPECT_TRUE(fs::is_directory(root_ / "app" / "Documents"));
  EXPECT_TRUE(files_.documentsDirectory().ok());  // already there

  // A regular file where a parent folder is needed: nothing can be made beneath it, and the error
  // has to name the whole path asked for, not the file in the way.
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
  // The entry itself counts, not what it points at; a check that followed the link would answer
  // false here.
  EXPECT_TRUE(files_.fileExists((root_ / "dangling").string()));
  EXPECT_FALSE(files_.fileExists((root_ / "missing").string()));
  EXPECT_FALSE(files_.fileExists(""));
}

TEST_F(LocalFileManagerTest, RemoveItemRemovesFilesAndFoldersAndNamesWhatIsMissing) {
  write(root_ / "f", "x");
  fs::create_directories(root_ / "d" / "e");
  write(root_ / "d" / "e" / "g", "y");
  // A null error means success, here and for the folder below, which still holds e/g and so has to
  // be removed with its contents.
  EXPECT_EQ(files_.removeItem(file(root_ / "f")), nullptr);
  EXPECT_EQ(files_.removeItem(file(root_ / "d")), nullptr);
  EXPECT_FALSE(fs::exists(root_ / "f"));
  EXPECT_FALSE(fs::exists(root_ / "d"));

  // Removing the same file a second time is an error, unlike removePlacedItem, which treats a file
  // that is gone as nothing to do.
  auto missing = files_.removeItem(file(root_ / "f"));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->code, ENOENT);
  EXPECT_EQ(missing->localizedDescription, "No such file or directory: " + (root_ / "f").string());

  // The URL has a path, but it is not a file URL, so it is refused as an invalid argument instead
  // of being looked up on disk.
  auto notAFile = files_.removeItem(*URL::fromString("http://127.0.0.1/f"));
  ASSERT_NE(notAFile, nullptr);
  EXPECT_EQ(notAFile->code, EINVAL);
}

// What is at the place decides: only a file nobody claims, or a symbolic link itself, is
// replaced; a folder, any other kind of entry and a claimed file are kept and the name is taken.
TEST_F(LocalFileManagerTest, PlaceItemReplacesOnlyALeftoverFileOrALink) {
  // How the answer of placeItem is read: placed is a claim with replacedLeftover() false, replaced
  // is a claim with it true, and taken is a successful result that holds no claim.
  enum class Outcome { placed, replaced, taken };
  struct Case {
    const char* what;
    std::function<void(const fs::path& at)> prepare;
    Outcome outcome;
  };
  // Keeps the last case's claim alive beyond its prepare function. Without it the claim would end
  // with the local result, and the file would be a replaceable leftover by the time the loop tries
  // the name.
  FileClaimRef otherClaim;
  // The order matters: the loop names the places clip1.mp4, clip2.mp4 and so on, and the checks
  // after it rely on the folder being sixth (clip6.mp4) and the claimed file eighth (clip8.mp4).
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, Outcome::placed},
      {"a leftover file", [](const fs::path& at) { write(at, "leftover"); }, Outcome::replaced},
      {"a link to a file elsewhere", [&](const fs::path& at) { fs::create_symlink(root_ / "outside", at); },
       Outcome::replaced},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(root_ / "nowhere", at); }, Outcome::replaced},
      {"a link to a folder", [&](const fs::path& at) { fs::create_directory_symlink(root_ / "folder", at); },
       Outcome::replaced},
      {"a folder with contents",
       [](const fs::path& at) {
         fs::create_directories(at / "inner");
         write(at / "inner" / "kept", "kept");
       },
       Outcome::taken},
      {"a fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, Outcome::taken},
      {"a file another download placed",
       [&](const fs::path& at) {
         write(root_ / "other", "claimed");
         auto placed = files_.placeItem(file(root_ / "other"), file(at));
         ASSERT_TRUE(placed.ok() && placed.value());
         otherClaim = placed.value();
       },
       Outcome::taken},
  };
  // The targets of the links have contents of their own, so that writing through a link instead of
  // replacing it would show afterwards.
  write(root_ / "outside", "outside");
  fs::create_directories(root_ / "folder");
  write(root_ / "folder" / "inside", "inside");
  const fs::path documents = files_.documentsDirectory().value().path();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = documents / ("clip" + std::to_string(++n) + ".mp4");
    c.prepare(at);
    struct stat before;
    // lstat describes a link rather than its target, so a dangling link counts as an entry. When
    // nothing is there, before stays unset; it is read only in the taken branch, and only after
    // hadEntry has been found true.
    const bool hadEntry = ::lstat(at.c_str(), &before) == 0;
    // Written anew for each case, because a successful placement moves the body away.
    write(root_ / "body", "body");

    auto placed = files_.placeItem(file(root_ / "body"), file(at));
    // A taken name is not an error: the result is ok in every case, and only the claim tells the
    // outcomes apart.
    ASSERT_TRUE(placed.ok()) << placed.error()->localizedDescription;
    if (c.outcome == Outcome::taken) {
      EXPECT_EQ(placed.value(), nullptr);
      EXPECT_EQ(read(root_ / "body"), "body");  // nothing moved
      struct stat after;
      ASSERT_EQ(::lstat(at.c_str(), &after), 0);
      // The same inode number shows that the entry was left in place, not removed and made again.
      EXPECT_TRUE(hadEntry && after.st_ino == before.st_ino);
    } else {
      ASSERT_NE(placed.value(), nullptr);
      EXPECT_EQ(placed.value()->url().path(), at.string());
      EXPECT_EQ(placed.value()->replacedLeftover(), c.outcome == Outcome::replaced);
      // symlink_status does not follow links, so this fails if a link is still at the name and
      // merely leads to a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
      EXPECT_EQ(read(at), "body");
      EXPECT_FALSE(fs::exists(root_ / "body"));
    }
  }
  // What the links pointed at, and what the folder held, are untouched.
  EXPECT_EQ(read(root_ / "outside"), "outside");
  EXPECT_EQ(read(root_ / "folder" / "inside"), "inside");
  EXPECT_EQ(read(documents / "clip6.mp4" / "inner" / "kept"), "kept");
  EXPECT_EQ(read(documents / "clip8.mp4"), "claimed");

  // Once its claim is let go, a placed file is a leftover like any other.
  otherClaim.reset();
  write(root_ / "body", "after");
  auto placed = files_.placeItem(file(root_ / "body"), file(documents / "clip8.mp4"));
  ASSERT_TRUE(placed.ok() && placed.value());
  EXPECT_TRUE(placed.value()->replacedLeftover());
  EXPECT_EQ(read(documents / "clip8.mp4"), "after");

  // A missing source is a real error, unlike a taken name, and the message names the source, not
  // the destination.
  auto missing = files_.placeItem(file(root_ / "gone"), file(documents / "e"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error()->localizedDescription, "No such file or directory: " + (root_ / "gone").string());
}

// A claim is a lock held by the process that placed the file: another process never replaces
// the file while that process lives, and does once it has died, without anyone cleaning up.
TEST_F(LocalFileManagerTest, AFileAnotherProcessPlacedIsKeptWhileThatProcessLives) {
  const fs::path documents = files_.documentsDirectory().value().path();
  write(root_ / "theirs", "theirs");
  // Tells the parent when the child has placed its file; without it the parent could reach the
  // name first.
  int placedPipe[2];
  ASSERT_EQ(::pipe(placedPipe), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // The child never leaves this block: it either exits at once through _exit or pauses until
  // killed. It must not return into the test, where it would go on to run TearDown on the folder
  // the parent is using.
  if (other == 0) {
    LocalFileManager theirFiles(documents);
    auto placed = theirFiles.placeItem(file(root_ / "theirs"), file(documents / "clip.mp4"));
    const char answer = placed.ok() && placed.value() ? 'y' : 'n';
    if (::write(placedPipe[1], &answer, 1) != 1) ::_exit(1);
    for (;;) ::pause();  // holds the claim until killed
  }
  ::close(placedPipe[1]);
  char answer = 0;
  // The parent has closed its own write end, so a child that dies without answering gives end of
  // file and a failed assertion here, not an endless wait.
  ASSERT_EQ(::read(placedPipe[0], &answer, 1), 1);
  ::close(placedPipe[0]);
  ASSERT_EQ(answer, 'y');

  write(root_ / "ours", "ours");
  // Only stored for now. The assertions on it come after the child has been killed and reaped, so
  // their failure cannot leave it paused for good.
  auto whileAlive = files_.placeItem(file(root_ / "ours"), file(documents / "clip.mp4"));
  ::kill(other, SIGKILL);
  int status = 0;
  // Waiting makes sure the process has really ended, and its lock with it, before the name is
  // tried again; kill alone only sends the signal.
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(whileAlive.ok());
  EXPECT_EQ(whileAlive.value(), nullptr);
  EXPECT_EQ(read(documents / "clip.mp4"), "theirs");

  // The same source can be used again because the first attempt left it where it was.
  auto afterDeath = files_.placeItem(file(root_ / "ours"), file(documents / "clip.mp4"));
  ASSERT_TRUE(afterDeath.ok());
  ASSERT_NE(afterDeath.value(), nullptr);
  EXPECT_TRUE(afterDeath.value()->replacedLeftover());
  EXPECT_EQ(read(documents / "clip.mp4"), "ours");
}

TEST_F(LocalFileManagerTest, RemovePlacedItemRemovesOnlyTheFileItPlaced) {
  const fs::path documents = files_.documentsDirectory().value().path();
  write(root_ / "a", "a");
  auto placed = files_.placeItem(file(root_ / "a"), file(documents / "clip.mp4"));
  ASSERT_TRUE(placed.ok() && placed.value());
  // Moved away, and another file put under its name: neither is removed.
  fs::rename(documents / "clip.mp4", root_ / "moved");
  write(documents / "clip.mp4", "another");
  // The claim stands for the file that was placed, not for its name, so success here means only
  // that there was nothing of its own left to remove at that name.
  EXPECT_EQ(files_.removePlacedItem(*placed.value()), nullptr);
  EXPECT_EQ(read(documents / "clip.mp4"), "another");
  EXPECT_EQ(read(root_ / "moved"), "a");

  write(root_ / "b", "b");
  auto second = files_.placeItem(file(root_ / "b"), file(documents / "b.mp4"));
  ASSERT_TRUE(second.ok() && second.value());
  EXPECT_EQ(files_.removePlacedItem(*second.value()), nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(documents / "b.mp4")));
  EXPECT_EQ(files_.removePlacedItem(*second.value()), nullptr);  // gone already: nothing to do
  // Neither removal failed, so nothing had to be recorded and the folder for records was not even
  // made.
  EXPECT_FALSE(fs::exists(root_ / "app" / "PendingRemovals"));
}

// A failed removal is recorded (beside the documents, in the application's data); a later start
// removes what is recorded, and only while the name still names the very file nobody holds.
TEST_F(LocalFileManagerTest, RecordedRemovalsAreDoneAtTheNextStartOnTheirOwnFilesOnly) {
  const fs::path documents = files_.documentsDirectory().value().path();
  // The managers below are given the documents path alone, so this has to be the very place they
  // derive from it.
  const fs::path records = root_ / "app" / "PendingRemovals";
  // Records are added directly, which spares the test from having to make a removal fail.
  PendingRemovals pending(records, documents);
  // Places a file whose contents equal its name, records it for removal and hands the claim to the
  // caller, who decides how long the file stays held. It returns a value, so it cannot use fatal
  // assertions and gives back an empty claim on failure.
  auto placeAndRecord = [&](const std::string& name) {
    write(root_ / name, name);
    auto placed = files_.placeItem(file(root_ / name), file(documents / name));
    EXPECT_TRUE(placed.ok() && placed.value());
    if (!placed.ok() || !placed.value()) return FileClaimRef();
    EXPECT_EQ(pending.add(dynamic_cast<const LocalFileClaim&>(*placed.value())), nullptr);
    return placed.value();
  };
  auto removable = placeAndRecord("removable.mp4");
  auto renamed = placeAndRecord("replaced.mp4");
  auto held = placeAndRecord("held.mp4");
  write(documents / "own.mp4", "the app's own file");
  // From here nobody holds these two files; held keeps its claim through the first restart.
  removable.reset();
  renamed.reset();
  // Removed first so that the name gets a new file. Writing over the old one would keep the same
  // inode, and the record would still match it.
  fs::remove(documents / "replaced.mp4");
  write(documents / "replaced.mp4", "a newer file under the name");

  // Constructing the manager is what carries out the recorded removals; no further call is needed.
  LocalFileManager restarted(documents);
  EXPECT_FALSE(fs::exists(documents / "removable.mp4"));
  EXPECT_EQ(read(documents / "replaced.mp4"), "a newer file under the name");
  EXPECT_EQ(read(documents / "held.mp4"), "held.mp4");  // its claim still lives
  EXPECT_EQ(read(documents / "own.mp4"), "the app's own file");
  // Only the record of held.mp4 remains. The one for removable.mp4 is done, and the one for
  // replaced.mp4 is dropped because its file is no longer under the name.
  EXPECT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 1);

  held.reset();
  LocalFileManager again(documents);
  EXPECT_FALSE(fs::exists(documents / "held.mp4"));
  EXPECT_EQ(read(documents / "own.mp4"), "the app's own file");
  EXPECT_TRUE(fs::is_empty(records));
}

TEST_F(LocalFileManagerTest, WhatIsNoRecordAmongTheRecordedRemovalsStopsNothing) {
  const fs::path documents = files_.documentsDirectory().value().path();
  const fs::path records = root_ / "app" / "PendingRemovals";
  write(root_ / "removable.mp4", "removable");
  {
    // The claim lives only to the end of this block, which leaves the file free to be removed at
    // the restart.
    auto placed = files_.placeItem(file(root_ / "removable.mp4"), file(documents / "removable.mp4"));
    ASSERT_TRUE(placed.ok() && placed.value());
    // Adding the record also makes the records folder, which the entries put beside it below need.
    ASSERT_EQ(PendingRemovals(records, documents).add(dynamic_cast<const LocalFileClaim&>(*placed.value())), nullptr);
  }
  // Beside the record: a pipe (never to be waited on), a folder, a link.
  ASSERT_EQ(::mkfifo((records / "1-2-3-4-5").c_str(), 0600), 0);
  fs::create_directories(records / "6-7-8-9-10");
  fs::create_symlink(documents / "removable.mp4", records / "11-12-13-14-15");

  LocalFileManager restarted(documents);
  EXPECT_FALSE(fs::exists(documents / "removable.mp4"));
  // The pipe, the folder and the link, which now dangles but is still an entry. The real record is
  // gone, so the others did not keep it from being carried out.
  EXPECT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 3) << "left as they are";
}

TEST_F(LocalFileManagerTest, PlaceItemCopiesAcrossFileSystems) {
  const fs::path shm = "/dev/shm";
  struct stat here, there;
  // Different device numbers mean that rename cannot move a file between the two places, which is
  // what forces a copy. With one device the test would prove nothing, so it is skipped.
  if (::stat(shm.c_str(), &there) != 0 || ::stat(root_.c_str(), &here) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at " << shm;
  }
  // Lies outside root_, so TearDown does not remove it; the end of the test does.
  fs::path other = makeFolder(shm);
  ASSERT_FALSE(other.empty());
  const fs::path documents = files_.documentsDirectory().value().path();
  write(other / "v.mp4", std::string(200000, 'v'));
  write(other / "w.mp4", "w");
  fs::create_directories(documents / "taken");
  auto placed = files_.placeItem(file(other / "v.mp4"), file(documents / "v.mp4"));
  ASSERT_TRUE(placed.ok() && placed.value());
  EXPECT_EQ(read(documents / "v.mp4"), std::string(200000, 'v'));
  // As with a rename, the source is gone once the copy is in place.
  EXPECT_FALSE(fs::exists(other / "v.mp4"));

  // The copy is claimed like a renamed file.
  write(other / "x.mp4", "x");
  // placed is still in scope, so its claim guards v.mp4 and the second file is turned away.
  auto over = files_.placeItem(file(other / "x.mp4"), file(documents / "v.mp4"));
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over.value(), nullptr);

  auto taken = files_.placeItem(file(other / "w.mp4"), file(documents / "taken"));
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken.value(), nullptr);
  EXPECT_TRUE(fs::exists(other / "w.mp4"));
  // Lists everything in the folder, because a copy abandoned after finding the name taken would
  // appear as a third entry.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(documents)) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("v.mp4", "taken"));  // no copy left behind
  fs::remove_all(other);
}

// Sets a variable for the length of a scope and puts the earlier state back at its end. Objects
// for the same variable have to end in the reverse order of their making, as nested scopes do. The
// name is kept as a pointer, so it must outlive the object; the tests pass literals.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    // Copied at once, since the text getenv returns may change or vanish when the variable is set
    // below.
    if (const char* old = std::getenv(name)) old_ = old;
    // Null removes the variable, while an empty string sets it to empty; the test below needs
    // both.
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
  // Empty when the variable was not set before, which is different from having been set to an
  // empty string.
  std::optional<std::string> old_;
};

TEST(LocalFileManagerDefaultsTest, DocumentsFollowXdgDataHomeElseHome) {
  EnvironmentVariable home("HOME", "/home/someone");
  {
    EnvironmentVariable xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(LocalFileManager::defaultDocumentsDirectory("org.nuvrel.app"), "/data/xdg/org.nuvrel.app/Documents");
  }
  // Unset, empty and relative values all fall back to .local/share under HOME. The cast gives the
  // three list elements one type, which the loop needs to deduce it.
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    EnvironmentVariable xdg("XDG_DATA_HOME", unusable);
    EXPECT_EQ(LocalFileManager::defaultDocumentsDirectory("org.nuvrel.app"),
              "/home/someone/.local/share/org.nuvrel.app/Documents");
  }
}

}  // namespace
}  // namespace nuvrel
