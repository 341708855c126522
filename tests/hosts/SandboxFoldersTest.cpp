// SPDX-License-Identifier: MIT
// Inside a Flatpak sandbox the shared photo library and the videos folder are the host's, not the
// sandbox's: nuvrel-host run with a stand-in for the sandbox's marker file and its variables
// ($HOST_XDG_DATA_HOME, $HOST_XDG_CONFIG_HOME), saving into the folders it chose by default.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "hosts/HostTestSupport.h"
#include "platform/posix/FlatpakSandbox.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

class SandboxFoldersTest : public ::testing::Test, public HostFixture {
 protected:
  void SetUp() override {
    server.serveFile("/clip.mp4", TestVideos::video());
    fs::create_directories(home);
    writeUserDirs(root.path() / "host-config", "XDG_VIDEOS_DIR=\"$HOME/Movies\"\n");
    writeUserDirs(root.path() / "sandbox-config", "XDG_VIDEOS_DIR=\"$HOME/Sandbox Videos\"\n");
    std::ofstream(marker) << "[Application]\nname=org.example.Sandboxed\n";
  }

  static void writeUserDirs(const fs::path& configHome, const std::string& text) {
    fs::create_directories(configHome);
    std::ofstream(configHome / "user-dirs.dirs") << text;
  }

  // The environment of a sandboxed app (`sandboxed`: the marker is there) with no folder given.
  std::map<std::string, std::string> environment(bool sandboxed) {
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (root.path() / "sandbox-data").string()},
            {"XDG_CONFIG_HOME", (root.path() / "sandbox-config").string()},
            {"HOST_XDG_DATA_HOME", (root.path() / "host-data").string()},
            {"HOST_XDG_CONFIG_HOME", (root.path() / "host-config").string()},
            {"NUVREL_PHOTO_LIBRARY", ""},
            {FlatpakSandbox::kInfoFileVariable, sandboxed ? marker.string() : (root.path() / "none").string()}};
  }

  // Saves the clip into "Holiday" through a nuvrel-host that chooses its folders; the end's data.
  JSON saveWith(const std::map<std::string, std::string>& variables) {
    ChildProcess host({NUVREL_HOST_PATH, "--bundle-id", "org.example.Sandboxed", "--photos-access", "authorized"},
                      variables, logs.path() / ("host-" + std::to_string(++started) + ".err"));
    host.write(callMessage("c1", "saveVideo",
                           {{"url", server.url("/clip.mp4")}, {"album", "Holiday"}, {"filename", "beach.mp4"}})
                   .dump() +
               "\n");
    host.closeInput();
    JSON end;
    while (auto line = host.readLine()) {
      JSON message = JSON::parse(*line, nullptr, false);
      if (message.value("event", "") == "downloadComplete") end = message["data"];
    }
    EXPECT_EQ(host.wait(), 0) << host.errorOutput();
    EXPECT_TRUE(end.is_object()) << "no end told; the host's error output:\n" << host.errorOutput();
    return end;
  }

  fs::path home = root.path() / "home";
  fs::path marker = root.path() / "flatpak-info";
};

TEST_F(SandboxFoldersTest, InsideTheSandboxTheLibraryAndTheVideosAreTheHostsElseTheAppsOwn) {
  struct Case {
    bool sandboxed;
    fs::path library;
    fs::path video;
    fs::path notThere;
  };
  const Case cases[] = {
      {true, root.path() / "host-data/nuvrel/PhotoLibrary", home / "Movies/Holiday/beach.mp4",
       root.path() / "sandbox-data/nuvrel"},
      {false, root.path() / "sandbox-data/nuvrel/PhotoLibrary", home / "Sandbox Videos/Holiday/beach.mp4",
       root.path() / "host-data/nuvrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sandboxed ? "sandboxed" : "not sandboxed");
    JSON end = saveWith(environment(c.sandboxed));
    EXPECT_EQ(end.value("status", ""), "STATUS_SUCCESSFUL") << end;
    EXPECT_TRUE(fs::exists(c.library / "Library.sqlite"));
    EXPECT_TRUE(fs::exists(c.video));
    EXPECT_FALSE(fs::exists(c.notThere));
    // The app's own data (documents, journal) stays in the sandbox's data home either way.
    EXPECT_TRUE(fs::is_directory(root.path() / "sandbox-data/org.example.Sandboxed/Documents"));
    fs::remove_all(c.library.parent_path());
  }
}

TEST_F(SandboxFoldersTest, AHostFolderTheSandboxCannotReachNamesThePermissionToAdd) {
  // A file where a folder's parent should be: no folder can be made there, whoever runs the test.
  const fs::path blocker = root.path() / "blocker";
  std::ofstream(blocker) << "in the way";

  // The Videos folder: the first save fails, naming the permission.
  writeUserDirs(root.path() / "host-config", "XDG_VIDEOS_DIR=\"" + (blocker / "Videos").string() + "\"\n");
  JSON end = saveWith(environment(true));
  EXPECT_EQ(end.value("status", ""), "STATUS_FAILED") << end;
  const std::string reason = end.value("reason", "");
  EXPECT_NE(reason.find("videos folder " + (blocker / "Videos").string()), std::string::npos) << reason;
  EXPECT_NE(reason.find("--filesystem=xdg-videos:create"), std::string::npos) << reason;

  // The library's folder in the host's data home: the host cannot start, and says what to add.
  auto variables = environment(true);
  variables["HOST_XDG_DATA_HOME"] = (blocker / "share").string();
  auto outcome = ChildProcess::run({NUVREL_HOST_PATH, "--photos-access", "authorized"}, variables,
                                   logs.path() / "refused.err");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.errorOutput.find("--filesystem=xdg-data/nuvrel/PhotoLibrary:create"), std::string::npos)
      << outcome.errorOutput;
}

}  // namespace
}  // namespace nuvrel
