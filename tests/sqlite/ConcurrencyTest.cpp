// SPDX-License-Identifier: MIT
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "LibraryTest.h"

namespace nuvrel {
namespace {

using ConcurrencyTest = LibraryTest;

// Saves `count` copies of a video and files them in the album `title`, one asset per block.
bool saveInto(SQLitePhotoLibrary& library, const std::string& source, const std::string& title, int count) {
  // Each asset takes two blocks, one to save and one to file, so other writers can come in
  // between. Failure is returned rather than asserted, since callers pass it on as a count from
  // threads or an exit status from child processes.
  for (int i = 0; i < count; ++i) {
    ErrorRef error;
    std::string id = LibraryTest::saveAsset(library, source, &error);
    if (id.empty()) return false;
    auto albums = library.fetchAssetCollectionsWithTitle(title);
    if (albums.empty()) return false;
    error = library.performChangesAndWait([&](PhotoChangeRequests& changes) {
      // Without a change request the block is empty and succeeds; the count below then turns that
      // into a failure.
      if (auto change = changes.changeRequestForAssetCollection(albums.front())) change->addAssets({{id}});
    });
    if (error || library.countAssetsInAssetCollection(albums.front(), id) != 1) return false;
  }
  return true;
}

TEST_F(ConcurrencyTest, ThreadsWithOwnAndSharedLibraryObjects) {
  auto shared = open();
  makeAlbum(*shared, "Busy");
  std::string source = sourceVideo();
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::unique_ptr<SQLitePhotoLibrary>> own;
  for (int i = 0; i < kThreads; ++i) own.push_back(open());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] { failures += !saveInto(*own[i], source, "Busy", kEach); });
    threads.emplace_back([&] { failures += !saveInto(*shared, source, "Busy", kEach); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto listed = albums(*shared);
  ASSERT_EQ(listed.size(), 1u);
  // Two threads per round, four rounds and five assets each: 2 * 4 * 5 = 40. A lost or doubled
  // membership would change the number.
  EXPECT_EQ(listed[0].assetCount, 2 * kThreads * kEach);
  // One file per asset, each under a name of its own.
  EXPECT_EQ(albumFiles("Busy").size(), static_cast<size_t>(2 * kThreads * kEach));
  EXPECT_TRUE(assetFiles().empty());
  EXPECT_TRUE(shared->integrityCheck().ok());
}

// Children that start together: each waits until the parent closes the pipe.
class StartLine {
 public:
  StartLine() { EXPECT_EQ(pipe(fds_), 0); }
  // Closes only the read end; go() must already have closed the other.
  ~StartLine() { close(fds_[0]); }
  void waitInChild() {
    // The child inherits the write end through fork, and read reports the end of the pipe only
    // when no process holds that end open. Each child must therefore close its copy, or all would
    // wait forever. None passes before all have come this far and the parent has called go().
    close(fds_[1]);
    char c;
    while (read(fds_[0], &c, 1) > 0) {
    }
  }
  void go() { close(fds_[1]); }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(ConcurrencyTest, ProcessesWritingAtOnce) {
  struct Case {
    const char* name;
    bool libraryMadeFirst;  // else every child meets a folder that does not exist yet
  };
  for (const auto& c : {Case{"an existing library", true}, Case{"a library made by whichever comes first", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(libraryFolder());
    // The temporary library is destroyed at the end of this statement, before the fork. An SQLite
    // connection must not be carried into a child, so each child opens its own.
    if (c.libraryMadeFirst) makeAlbum(*open(), "Shared");
    std::string source = sourceVideo();
    constexpr int kChildren = 4, kEach = 4;
    StartLine start;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        start.waitInChild();
        auto library = open();
        if (library->openError()) {
          fprintf(stderr, "open: %s\n", library->openError()->localizedDescription.c_str());
          // Leaves without running destructors or exit handlers, so a child does not clean up what
          // the parent's test still uses. Status 2 means that opening failed, 1 that saving did.
          _exit(2);
        }
        if (!c.libraryMadeFirst) {
          // Whoever finds no album makes one; several may ask, and all get the first one made.
          if (library->fetchAssetCollectionsWithTitle("Shared").empty()) makeAlbum(*library, "Shared");
        }
        _exit(saveInto(*library, source, "Shared", kEach) ? 0 : 1);
      }
      children.push_back(pid);
    }
    start.go();
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // The exit status has a meaning only after a normal exit, so a child killed by a signal
      // fails here too.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto library = open();
    auto listed = albums(*library);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].assetCount, kChildren * kEach);
    // Counts the whole library, 4 * 4 = 16, so an asset saved but left out of the album would
    // show.
    EXPECT_EQ(assets(*library).size(), static_cast<size_t>(kChildren * kEach));
    EXPECT_TRUE(library->integrityCheck().ok());
  }
}

}  // namespace
}  // namespace nuvrel
