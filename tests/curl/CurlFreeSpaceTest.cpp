// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/curl/CurlFreeSpace.h"

namespace nuvrel {
namespace {

// Checks the space test made before a body is received, and the text of its refusal, against an
// invented file system, so that no real disk matters. Each case gives check() the bytes still to
// come, the whole size and a map of folders, and gets back either no error or one whose code and
// text are compared exactly. A change to the margin or to the rounding of sizes therefore shows up
// here. The second test pins down the two helpers behind those texts, describe() and margin().
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

// Folders by path: free bytes (-1: unreadable) and a device.
CurlFreeSpace::FileSystem fakeFileSystem(std::map<std::string, std::pair<int64_t, uint64_t>> folders) {
  CurlFreeSpace::FileSystem fileSystem;
  // Both functions hold their own copy of the map, so they stay valid after the argument is gone.
  fileSystem.freeBytes = [folders](const std::filesystem::path& folder) -> std::optional<int64_t> {
    auto found = folders.find(folder.string());
    if (found == folders.end() || found->second.first < 0) return std::nullopt;
    return found->second.first;
  };
  fileSystem.device = [folders](const std::filesystem::path& folder) -> std::optional<uint64_t> {
    auto found = folders.find(folder.string());
    // A folder with -1 free bytes still has a device here, so the unreadable case hides the space
    // alone and not which disk a folder is on.
    if (found == folders.end()) return std::nullopt;
    return found->second.second;
  };
  return fileSystem;
}

TEST(CurlFreeSpaceTest, ABodyMustFitInItsTransferFolderAndEveryFolderOfAnotherDiskItIsCopiedInto) {
  struct Case {
    const char* name;
    int64_t remaining;
    int64_t total;
    std::map<std::string, std::pair<int64_t, uint64_t>> folders;  // "/t" transfers, "/v" videos
    std::string error;  // empty: fits
  };
  const int64_t size = kGiB + kGiB / 5;  // 1.2 GiB: a margin of 38.4 MiB
  // The amount needed includes the margin: a body of 10 KiB is refused as 74 KiB, 64 KiB of it
  // margin. With 1.2 GiB the margin vanishes in the rounding, which is why one refusal reads 1.2
  // GiB needed, 1.2 GiB free.
  const Case cases[] = {
      {"room in both", size, size, {{"/t", {2 * kGiB, 1}}, {"/v", {2 * kGiB, 2}}}, ""},
      {"transfers short", size, size, {{"/t", {300 * kMiB, 1}}, {"/v", {2 * kGiB, 2}}},
       "Not enough space: 1.2 GiB needed, 300 MiB free in /t"},
      {"videos short, another disk", size, size, {{"/t", {2 * kGiB, 1}}, {"/v", {kGiB, 2}}},
       "Not enough space: 1.2 GiB needed, 1.0 GiB free in /v"},
      {"videos on the transfers' disk take no copy", size, size, {{"/t", {2 * kGiB, 1}}, {"/v", {0, 1}}}, ""},
      {"the body without its margin is not enough", size, size, {{"/t", {size + kMiB, 1}}, {"/v", {2 * kGiB, 2}}},
       "Not enough space: 1.2 GiB needed, 1.2 GiB free in /t"},
      {"a continuation needs only the rest there, all of it in the videos", kMiB, size,
       {{"/t", {100 * kMiB, 1}}, {"/v", {100 * kMiB, 2}}}, "Not enough space: 1.2 GiB needed, 100 MiB free in /v"},
      {"a small body, the least margin", 10 * 1024, 10 * 1024, {{"/t", {70 * 1024, 1}}, {"/v", {80 * 1024, 2}}},
       "Not enough space: 74 KiB needed, 70 KiB free in /t"},
      {"unreadable space is not held against it", size, size, {{"/t", {-1, 1}}, {"/v", {-1, 2}}}, ""},
      {"nothing left to receive", 0, size, {{"/t", {0, 1}}, {"/v", {0, 2}}}, ""},
  };
  for (const auto& c : cases) {
    auto error = CurlFreeSpace::check(c.remaining, c.total, "/t", {"/v"}, fakeFileSystem(c.folders));
    if (c.error.empty()) {
      // The message is evaluated only when the check fails, that is, when `error` is not null.
      EXPECT_EQ(error, nullptr) << c.name << ": " << error->localizedDescription;
    } else {
      ASSERT_NE(error, nullptr) << c.name;
      EXPECT_EQ(error->code, kURLErrorNotEnoughSpace) << c.name;
      EXPECT_EQ(error->localizedDescription, c.error) << c.name;
    }
  }
}

TEST(CurlFreeSpaceTest, DescribesSizesInBinaryUnits) {
  // One decimal is shown for small values (1536 / 1024 = 1.5) but none for 300 MiB, and a negative
  // size reads as zero.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},           {1024, "1.0 KiB"},  {1536, "1.5 KiB"},
      {300 * kMiB, "300 MiB"}, {kGiB + kGiB / 5, "1.2 GiB"}, {-5, "0 B"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(CurlFreeSpace::describe(bytes), text) << bytes;
  // The margin is held between two bounds: one byte gets the least, 100 GiB the most.
  EXPECT_EQ(CurlFreeSpace::margin(1), CurlFreeSpace::kLeastMargin);
  EXPECT_EQ(CurlFreeSpace::margin(100 * kGiB), CurlFreeSpace::kMostMargin);
}

}  // namespace
}  // namespace nuvrel
