// SPDX-License-Identifier: MIT
// An app built against 1.0's header (tests/sdk/abi-1.0) runs against the current libnuvrel: its
// options are read at 1.0's places, its callbacks called, its video saved.

#include <gtest/gtest.h>
#include <nuvrel/nuvrel.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "abi-1.0/OneZeroApp.h"
#include "support/LoopbackHttpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

TEST(OneZeroAppTest, AnAppBuiltAgainstOneZerosHeaderSavesAVideoWithTheCurrentLibrary) {
  LoopbackHttpServer server;
  server.serveFile("/clip.mp4", TestVideos::video());
  server.start();
  TemporaryDirectory folder;
  const std::string dataDir = (folder.path() / "data").string();
  const std::string libraryDir = (folder.path() / "library").string();

  EXPECT_EQ(one_zero_app_header_major(), NUVREL_VERSION_MAJOR);  // same soname
  EXPECT_TRUE(one_zero_app_header_check());

  char answer[8192];
  ASSERT_EQ(one_zero_app_save(server.url("/clip.mp4").c_str(), "Holiday", "beach.mp4", dataDir.c_str(),
                              libraryDir.c_str(), answer, sizeof answer),
            0)
      << answer;
  auto done = nlohmann::json::parse(answer, nullptr, false);
  EXPECT_EQ(done.value("event", ""), "downloadComplete") << answer;
  EXPECT_EQ(done["data"].value("status", ""), "STATUS_SUCCESSFUL") << answer;
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(libraryDir) / "Videos" / "Holiday" / "beach.mp4"));
  EXPECT_TRUE(std::filesystem::is_directory(dataDir));
  EXPECT_GT(one_zero_app_log_lines(), 0u);  // its on_log, not standard error

  // The last field of 1.0's struct is where the library reads it.
  char* error = one_zero_app_error_of_last_field(dataDir.c_str(), libraryDir.c_str());
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("max_transfers"), std::string::npos) << error;
  std::free(error);
}

}  // namespace
}  // namespace nuvrel
