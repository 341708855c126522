// End-to-end tests of the `nuvrel` command, run as a process of its own (its output is not a
// terminal, so it prints plain lines).

#include <gtest/gtest.h>

#include <string>

#include "hosts/HostTestSupport.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

class NuvrelCommandTest : public ::testing::Test, public HostFixture {};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(NuvrelCommandTest, SaveLeavesTheVideoInTheAlbumAndTheListsShowIt) {
  serveSlowly("/videos/my clip.mp4", TestVideos::video());  // the server matches decoded paths
  auto saved = runCommand({"save", server.url("/videos/my%20clip.mp4"), "--album", "Trips", "--photos-access", "authorized"});
  EXPECT_EQ(saved.status, 0) << saved.errorOutput;
  // The file name comes from the URL, percent-decoded.
  EXPECT_TRUE(contains(saved.output, "my clip.mp4: saved to \"Trips\"")) << saved.output;

  auto assets = assetsInAlbum("Trips");
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].originalFileName, "my clip.mp4");
  EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});

  auto listed = runCommand({"assets", "--album", "Trips", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.errorOutput;
  JSON list = JSON::parse(listed.output);
  ASSERT_EQ(list.size(), 1u);
  for (const char* key : {"localIdentifier", "albums", "path", "bytes", "duration", "width", "height", "creationDate"}) {
    EXPECT_TRUE(list[0].contains(key)) << key;
  }
  EXPECT_EQ(list[0]["albums"], JSON::array({"Trips"}));
  EXPECT_EQ(list[0]["path"], assets[0].path);
  EXPECT_EQ(list[0]["bytes"], static_cast<int64_t>(std::filesystem::file_size(TestVideos::video())));
  EXPECT_EQ(list[0]["width"], 160);
  EXPECT_EQ(list[0]["height"], 120);

  auto albums = runCommand({"albums", "--json"});
  ASSERT_EQ(albums.status, 0) << albums.errorOutput;
  JSON albumList = JSON::parse(albums.output);
  ASSERT_EQ(albumList.size(), 1u);
  EXPECT_EQ(albumList[0]["title"], "Trips");
  EXPECT_EQ(albumList[0]["assetCount"], 1);
}

TEST_F(NuvrelCommandTest, SaveFailsWithTheReasonOfAFailedDownload) {
  server.serveStatus("/gone.mp4", 404, "not here");
  auto outcome = runCommand({"save", server.url("/gone.mp4"), "--album", "Trips", "--photos-access", "authorized"});
  EXPECT_NE(outcome.status, 0);
  EXPECT_TRUE(contains(outcome.errorOutput, "HTTP 404")) << outcome.errorOutput;
  EXPECT_TRUE(assetsInAlbum("Trips").empty());
}

TEST_F(NuvrelCommandTest, PermissionIsShownSetAndHeededBySave) {
  auto shown = runCommand({"permission", "org.nuvrel.host"});
  EXPECT_EQ(shown.status, 0) << shown.errorOutput;
  EXPECT_EQ(shown.output, "org.nuvrel.host: not-determined\n");

  auto set = runCommand({"permission", "org.nuvrel.host", "denied"});
  EXPECT_EQ(set.status, 0) << set.errorOutput;
  EXPECT_EQ(runCommand({"permission", "org.nuvrel.host"}).output, "org.nuvrel.host: denied\n");

  // A stored refusal holds whatever --photos-access says; the message says how to mend it.
  serveSlowly("/clip.mp4", TestVideos::video());
  auto refused = runCommand({"save", server.url("/clip.mp4"), "--album", "A", "--photos-access", "authorized"});
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(contains(refused.errorOutput, "Access to photos not allowed by user")) << refused.errorOutput;
  EXPECT_TRUE(contains(refused.errorOutput, "nuvrel permission org.nuvrel.host authorized")) << refused.errorOutput;

  EXPECT_EQ(runCommand({"permission", "org.nuvrel.host", "authorized"}).status, 0);
  EXPECT_EQ(runCommand({"save", server.url("/clip.mp4"), "--album", "A"}).status, 0);
  EXPECT_EQ(assetsInAlbum("A").size(), 1u);
}

TEST_F(NuvrelCommandTest, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> arguments;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"save", "http://127.0.0.1:9/clip.mp4"}, "--album"},
      {{"save", "--album", "A"}, "URL"},
      {{"save", "http://127.0.0.1:9/", "--album", "A"}, "--filename"},
      {{"save", "http://127.0.0.1:9/a%2Fb.mp4", "--album", "A"}, "--filename"},
      {{"save", "http://127.0.0.1:9/..", "--album", "A"}, "--filename"},
      {{"save", "ftp://127.0.0.1/clip.mp4", "--album", "A"}, "http or https"},
      {{"save", "http://127.0.0.1:9/a.mp4", "http://127.0.0.1:9/b.mp4", "--album", "A", "--filename", "c.mp4"},
       "one URL"},
      {{"save", "http://127.0.0.1:9/a.mp4", "--album", "A", "--photos-access", "maybe"}, "authorized"},
      {{"permission", "org.example.app", "sometimes"}, "not-determined"},
      {{"permission"}, "bundle id"},
      {{"albums", "--colour"}, "unknown option --colour"},
      {{"fly"}, "unknown command"},
  };
  for (const auto& testCase : cases) {
    auto outcome = runCommand(testCase.arguments);
    EXPECT_EQ(outcome.status, 2) << testCase.arguments[0];
    EXPECT_TRUE(contains(outcome.errorOutput, testCase.said)) << outcome.errorOutput;
  }
  // Nothing was made for them.
  EXPECT_FALSE(std::filesystem::exists(libraryDir()));
}

}  // namespace
}  // namespace nuvrel
