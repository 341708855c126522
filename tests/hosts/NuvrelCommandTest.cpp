// SPDX-License-Identifier: MIT
// End-to-end tests of the `nuvrel` command, run as a process of its own: mostly with its output
// on a pipe (plain lines), and under a pseudo-terminal for what a person at a terminal sees.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "hosts/HostTestSupport.h"
#include "hosts/PseudoTerminal.h"
#include "hosts/TerminalScreen.h"
#include "platform/sqlite/SQLitePhotoLibrary.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

class NuvrelCommandTest : public ::testing::Test, public HostFixture {};

// The libraries of `names` that process `pid` maps.
std::set<std::string> mappedOf(pid_t pid, const std::vector<std::string>& names) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    for (const auto& name : names) {
      if (line.find(name) != std::string::npos) found.insert(name);
    }
  }
  return found;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string textOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first control character in `text` other than a line break, as a terminal would meet it, or
// the first character that would reorder or break the text around it (bidirectional formatting,
// line and paragraph separators).
std::string firstControl(const std::string& text) {
  static const std::vector<std::string> steering = {
      "\xD8\x9C",     "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAA",
      "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7",
      "\xE2\x81\xA8", "\xE2\x81\xA9"};
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c == 0x7F) return "byte " + std::to_string(c);
  }
  for (const auto& sequence : steering) {
    if (text.find(sequence) != std::string::npos) return "character " + sequence;
  }
  return "";
}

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

TEST_F(NuvrelCommandTest, SavedVideosShowByPathAndCheckReportsWhatTheUserRemoved) {
  server.serveFile("/beach.mp4", TestVideos::video());
  const auto videos = libraryDir() / "Videos";
  for (int i = 0; i < 2; ++i) {
    auto saved = runCommand({"save", server.url("/beach.mp4"), "--album", "Holiday 2026", "--photos-access", "authorized"});
    ASSERT_EQ(saved.status, 0) << saved.errorOutput;
  }
  const auto first = videos / "Holiday 2026" / "beach.mp4";
  const auto second = videos / "Holiday 2026" / "beach (2).mp4";
  ASSERT_TRUE(std::filesystem::is_regular_file(first));
  ASSERT_TRUE(std::filesystem::is_regular_file(second));
  EXPECT_TRUE(TestVideos::ffprobeReadable(second.string()));

  auto listed = runCommand({"assets"});
  EXPECT_TRUE(contains(listed.output, "    " + first.string() + "\n")) << listed.output;
  std::filesystem::remove(first);
  listed = runCommand({"assets"});
  EXPECT_TRUE(contains(listed.output, first.string() + "  (missing: deleted or moved)\n")) << listed.output;
  JSON list = JSON::parse(runCommand({"assets", "--json"}).output);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["missing"], true);
  EXPECT_EQ(list[1]["missing"], false);
  EXPECT_EQ(list[1]["path"], second.string());

  std::filesystem::copy_file(TestVideos::video(), videos / "Holiday 2026" / "mine.mp4");
  auto checked = runCommand({"check"});
  EXPECT_EQ(checked.status, 0) << checked.errorOutput;
  EXPECT_TRUE(contains(checked.output, "Database: ok")) << checked.output;
  EXPECT_TRUE(contains(checked.output, "Videos whose files are gone: 1\n")) << checked.output;
  EXPECT_TRUE(contains(checked.output, "mine.mp4")) << checked.output;
  auto repaired = runCommand({"check", "--repair"});
  EXPECT_EQ(repaired.status, 0) << repaired.errorOutput;
  EXPECT_TRUE(contains(repaired.output, "forgot 1 video whose")) << repaired.output;
  EXPECT_EQ(JSON::parse(runCommand({"assets", "--json"}).output).size(), 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(videos / "Holiday 2026" / "mine.mp4"));
  EXPECT_TRUE(contains(runCommand({"check"}).output, "Videos whose files are gone: 0\n"));
}

TEST_F(NuvrelCommandTest, VideosDirPicksTheFolderAndOpenShowsAnAlbumOnTheDesktop) {
  server.serveFile("/clip.mp4", TestVideos::video());
  const auto videos = root.path() / "My Videos";
  auto saved = runCommand({"save", server.url("/clip.mp4"), "--album", "Trips", "--photos-access", "authorized",
                           "--videos-dir", videos.string()});
  ASSERT_EQ(saved.status, 0) << saved.errorOutput;
  EXPECT_TRUE(std::filesystem::is_regular_file(videos / "Trips" / "clip.mp4"));

  // A stand-in for the desktop's opener, first on PATH, records what it was asked to open.
  const auto bin = root.path() / "bin";
  const auto opened = root.path() / "opened.txt";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "gio");
    script << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(bin / "gio", std::filesystem::perms::owner_all);
  auto run = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), NUVREL_COMMAND_PATH);
    arguments.insert(arguments.end(), {"--library", libraryDir().string()});
    std::map<std::string, std::string> environment{{"HOME", (root.path() / "home").string()},
                                                   {"PATH", bin.string() + ":/usr/bin:/bin"}};
    return ChildProcess::run(arguments, environment, root.path() / "open.err");
  };
  auto outcome = run({"open", "Trips"});
  EXPECT_EQ(outcome.status, 0) << outcome.errorOutput;
  EXPECT_EQ(textOf(opened), "open|" + (videos / "Trips").string() + "|");
  outcome = run({"open", "Nowhere"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(contains(outcome.errorOutput, "no album titled \"Nowhere\"")) << outcome.errorOutput;
}

TEST_F(NuvrelCommandTest, SaveFailsWithTheReasonOfAFailedDownload) {
  server.serveStatus("/gone.mp4", 404, "not here");
  auto outcome = runCommand({"save", server.url("/gone.mp4"), "--album", "Trips", "--photos-access", "authorized"});
  EXPECT_NE(outcome.status, 0);
  EXPECT_TRUE(contains(outcome.errorOutput, "HTTP 404")) << outcome.errorOutput;
  EXPECT_TRUE(assetsInAlbum("Trips").empty());
}

TEST_F(NuvrelCommandTest, SaveTriesAFailingDownloadAgainAsManyTimesAsRetriesSays) {
  struct Case {
    std::string retries;
    int requests;
  };
  for (const Case& c : std::vector<Case>{{"0", 1}, {"1", 2}}) {
    const std::string path = "/busy-" + c.retries + ".mp4";
    server.serveStatus(path, 503, "busy");
    auto outcome = runCommand({"save", server.url(path), "--album", "Trips", "--photos-access", "authorized",
                               "--retries", c.retries});
    EXPECT_NE(outcome.status, 0);
    EXPECT_TRUE(contains(outcome.errorOutput, "HTTP 503")) << outcome.errorOutput;
    EXPECT_EQ(server.requestCount(path), c.requests) << "--retries " << c.retries;
  }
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

TEST_F(NuvrelCommandTest, NoOutputShowsTheURLsPassword) {
  serveSlowly("/clip.mp4", TestVideos::video());
  server.serveStatus("/gone.mp4", 404, "not here");
  const std::string base = server.url("");
  const std::string withPassword = "http://user:s3cr3t-pw@" + base.substr(base.find("//") + 2);
  const std::string shown = "http://user@" + base.substr(base.find("//") + 2);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string said;  // in the output or the error output
  };
  const std::vector<Case> cases = {
      {{"save", withPassword + "/clip.mp4", "--album", "A", "--photos-access", "authorized", "--verbose"}, 0,
       "downloading " + shown + "/clip.mp4"},
      {{"save", withPassword + "/gone.mp4", "--album", "A", "--photos-access", "authorized", "--verbose"}, 1,
       shown + "/gone.mp4 was not saved"},
      {{"save", withPassword + "/", "--album", "A"}, 2, "the path of " + shown + "/ ends"},
      {{"save", "ftp://user:s3cr3t-pw@127.0.0.1/clip.mp4", "--album", "A"}, 2, "\"ftp://user@127.0.0.1/clip.mp4\""},
      // No URL at all (the port is out of range): the password is cut out all the same.
      {{"save", "http://user:s3cr3t-pw@127.0.0.1:99999999/clip.mp4", "--album", "A"}, 2,
       "\"http://user@127.0.0.1:99999999/clip.mp4\""},
  };
  for (const auto& testCase : cases) {
    auto outcome = runCommand(testCase.arguments);
    const std::string all = outcome.output + outcome.errorOutput;
    EXPECT_EQ(outcome.status, testCase.status) << all;
    EXPECT_TRUE(contains(all, testCase.said)) << all;
    EXPECT_FALSE(contains(all, "s3cr3t-pw")) << all;
  }
  EXPECT_EQ(assetsInAlbum("A").size(), 1u);
}

TEST_F(NuvrelCommandTest, TerminalTextShowsControlCharactersEscapedAndJSONStaysExact) {
  // A title and a file name that would retitle the terminal, clear it, move the cursor, reorder
  // the rest of their row (right-to-left override, isolates) and break it (line separator).
  const std::string title = "Trips\x1b]0;owned\x07\x1b[2J\xE2\x80\xAE" "4pm";
  const std::string name = "clip\x1b[1A\r\xE2\x80\xA8\xE2\x81\xA6\xE2\x80\x8F.mp4";
  const std::string shownTitle = "Trips\\x1b]0;owned\\x07\\x1b[2J\\u202e4pm";
  const std::string shownName = "clip\\x1b[1A\\r\\u2028\\u2066\\u200f.mp4";
  serveSlowly("/clip.mp4", TestVideos::video());
  auto saved = runCommand(
      {"save", server.url("/clip.mp4"), "--filename", name, "--album", title, "--photos-access", "authorized"});
  ASSERT_EQ(saved.status, 0) << saved.errorOutput;
  EXPECT_TRUE(contains(saved.output, shownName + ": saved to \"" + shownTitle + "\"")) << saved.output;
  {
    SQLitePhotoLibrary::Options options;
    options.folder = libraryDir().string();
    options.bundleId = "org.nuvrel.test";
    SQLitePhotoLibrary library(options);
    ASSERT_EQ(library.performChangesAndWait([](PhotoChangeRequests& changes) { changes.creationRequestForAssetCollection("B"); }),
              nullptr);
  }

  auto albums = runCommand({"albums"});
  auto assets = runCommand({"assets", "--album", title});
  auto missing = runCommand({"assets", "--album", title + "\x1b[5m\xE2\x80\xAD"});
  EXPECT_TRUE(contains(albums.output, shownTitle + "  (1 video)\n")) << albums.output;
  // The columns are as wide as the escaped text shows.
  EXPECT_TRUE(contains(albums.output, "B" + std::string(shownTitle.size() - 1, ' ') + "  (0 videos)\n")) << albums.output;
  EXPECT_TRUE(contains(assets.output, shownName + "  160x120")) << assets.output;
  EXPECT_TRUE(contains(assets.output, "in \"" + shownTitle + "\"")) << assets.output;
  EXPECT_TRUE(contains(missing.errorOutput, shownTitle + "\\x1b[5m\\u202d")) << missing.errorOutput;
  for (const auto* outcome : {&saved, &albums, &assets, &missing}) {
    EXPECT_EQ(firstControl(outcome->output), "") << outcome->output;
    EXPECT_EQ(firstControl(outcome->errorOutput), "") << outcome->errorOutput;
  }

  // The JSON listings hold the exact names, written with escapes.
  auto albumsJSON = runCommand({"albums", "--json"});
  auto assetsJSON = runCommand({"assets", "--json"});
  EXPECT_EQ(JSON::parse(albumsJSON.output).at(0)["title"], title);
  EXPECT_EQ(JSON::parse(assetsJSON.output).at(0)["originalFileName"], name);
  EXPECT_EQ(JSON::parse(assetsJSON.output).at(0)["albums"], JSON::array({title}));
  EXPECT_EQ(firstControl(albumsJSON.output), "") << albumsJSON.output;
  EXPECT_EQ(firstControl(assetsJSON.output), "") << assetsJSON.output;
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
      {{"save", "http://127.0.0.1:9/a.mp4", "--album", "A", "--retries", "x"}, "--retries takes a whole number"},
      {{"permission", "org.example.app", "sometimes"}, "not-determined"},
      {{"permission"}, "bundle id"},
      {{"albums", "--colour"}, "unknown option --colour"},
      {{"fly"}, "unknown command"},
      {{"help", "fly"}, "unknown command \"fly\""},
      {{"help", "save", "albums"}, "one command"},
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

namespace nuvrel {
namespace {

TEST_F(NuvrelCommandTest, ListingTheLibraryLoadsNeitherTheMediaLibrariesNorLibcurl) {
  // Enough albums that the listing outruns the pipe: the command waits, alive, until it is read.
  {
    SQLitePhotoLibrary::Options options;
    options.folder = libraryDir().string();
    options.bundleId = "org.nuvrel.test";
    SQLitePhotoLibrary library(options);
    ASSERT_EQ(library.performChangesAndWait([](PhotoChangeRequests& changes) {
      for (int i = 0; i < 3000; ++i) changes.creationRequestForAssetCollection(std::string(200, 'a') + std::to_string(i));
    }),
              nullptr);
  }
  ChildProcess listing({NUVREL_COMMAND_PATH, "albums", "--library", libraryDir().string()}, {},
                       logs.path() / "albums.err");
  ASSERT_TRUE(listing.readLine().has_value());
  // Still running, its maps readable: the library it does use is there.
  ASSERT_EQ(mappedOf(listing.pid(), {"libsqlite3.so"}), std::set<std::string>{"libsqlite3.so"});
  EXPECT_EQ(mappedOf(listing.pid(), {"libavformat.so", "libavcodec.so", "libavutil.so", "libcurl.so"}),
            std::set<std::string>{});
  listing.readToEnd();
  EXPECT_EQ(listing.wait(), 0) << listing.errorOutput();
}

}  // namespace
}  // namespace nuvrel

namespace nuvrel {
namespace {

size_t countOf(const std::vector<std::string>& lines, const std::string& part) {
  size_t count = 0;
  for (const auto& line : lines) count += contains(line, part) ? 1 : 0;
  return count;
}

TEST_F(NuvrelCommandTest, VersionAndTheHelpOfEachCommand) {
  auto version = runCommand({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, std::string("nuvrel ") + NUVREL_PROJECT_VERSION + "\n");

  for (const std::string command : {"save", "resume", "albums", "assets", "permission", "check", "open"}) {
    auto help = runCommandLine("nuvrel help " + command);
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(help.output.rfind("Usage: nuvrel " + command + " ", 0), 0u) << help.output;
    EXPECT_EQ(help.output, runCommandLine("nuvrel " + command + " --help").output);
  }
  EXPECT_TRUE(contains(runCommandLine("nuvrel help").output, "help COMMAND"));
}

TEST_F(NuvrelCommandTest, ListingsAlignTheirColumnsAndSayWhenThereIsNothing) {
  // No library yet, then an empty one: nothing listed, and a note that says so.
  EXPECT_TRUE(contains(runCommand({"albums"}).errorOutput, "no photo library in"));
  ASSERT_EQ(runCommand({"permission", "org.example.app", "denied"}).status, 0);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string said;  // on standard error
  };
  const std::vector<Case> empty = {
      {{"albums"}, 0, "has no albums yet"},
      {{"assets"}, 0, "holds no videos yet"},
      {{"assets", "--album", "Nope"}, 1, "nuvrel assets: there is no album titled \"Nope\""},
  };
  for (const auto& c : empty) {
    auto outcome = runCommand(c.arguments);
    EXPECT_EQ(outcome.status, c.status) << c.arguments[0];
    EXPECT_EQ(outcome.output, "");
    EXPECT_TRUE(contains(outcome.errorOutput, c.said)) << outcome.errorOutput;
  }
  // Scripts read the JSON listing as before: an empty array.
  auto json = runCommand({"assets", "--album", "Nope", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(JSON::parse(json.output), JSON::array());

  // Names of other widths than byte counts: two columns a CJK character, one an accented letter.
  server.serveFile("/clip.mp4", TestVideos::video());
  const std::vector<std::pair<std::string, std::string>> saves = {
      {"a.mp4", "Trips"}, {"\xE6\x9D\xB1\xE4\xBA\xAC.mp4", "\xE6\x9D\xB1\xE4\xBA\xAC"}, {"longer-name.mp4", "Caf\xC3\xA9"}};
  for (const auto& [name, album] : saves) {
    ASSERT_EQ(runCommand({"save", server.url("/clip.mp4"), "--filename", name, "--album", album, "--photos-access",
                          "authorized", "--bundle-id", "org.example.app"})
                  .status,
              1);  // refused: the app's stored answer is "denied"
  }
  ASSERT_EQ(runCommand({"permission", "org.example.app", "authorized"}).status, 0);
  for (const auto& [name, album] : saves) {
    ASSERT_EQ(runCommand({"save", server.url("/clip.mp4"), "--filename", name, "--album", album, "--bundle-id",
                          "org.example.app"})
                  .status,
              0);
  }
  auto albums = runCommand({"albums"});
  EXPECT_TRUE(contains(albums.output, "Trips  (1 video)\n")) << albums.output;
  EXPECT_TRUE(contains(albums.output, "\xE6\x9D\xB1\xE4\xBA\xAC   (1 video)\n")) << albums.output;
  EXPECT_TRUE(contains(albums.output, "Caf\xC3\xA9   (1 video)\n")) << albums.output;
  auto assets = runCommand({"assets"});
  EXPECT_TRUE(contains(assets.output, "a.mp4" + std::string(12, ' ') + "160x120  0:02")) << assets.output;
  EXPECT_TRUE(contains(assets.output, "\xE6\x9D\xB1\xE4\xBA\xAC.mp4" + std::string(9, ' ') + "160x120  0:02"))
      << assets.output;
  EXPECT_TRUE(contains(assets.output, "longer-name.mp4  160x120  0:02")) << assets.output;
  // An album that is there but holds nothing any more is no error.
  std::filesystem::remove(assetsInAlbum("Trips").at(0).path);
  ASSERT_EQ(runCommand({"check", "--repair"}).status, 0);
  auto emptied = runCommand({"assets", "--album", "Trips"});
  EXPECT_EQ(emptied.status, 0);
  EXPECT_TRUE(contains(emptied.errorOutput, "the album \"Trips\" holds no videos")) << emptied.errorOutput;
}

TEST_F(NuvrelCommandTest, SaveWithNobodyToAskLeavesThePermissionToBeAskedNextTime) {
  serveSlowly("/clip.mp4", TestVideos::video());
  auto refused = runCommand({"save", server.url("/clip.mp4"), "--album", "A"});  // "ask", and no terminal
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.errorOutput, "Access to photos not allowed by user")) << refused.errorOutput;
  EXPECT_EQ(runCommand({"permission", "org.nuvrel.host"}).output, "org.nuvrel.host: not-determined\n");
}

// `nuvrel save` run at a terminal of `rows` rows and `columns` columns, the person answering its
// permission question when it asks one; what it drew, as raw output and on the screen.
class TerminalRun {
 public:
  explicit TerminalRun(int rows, int columns = 100) : screen(rows, columns) { terminal.resize(rows, columns); }

  // Reads what came within `timeout` into `raw` and the screen; false once the terminal closed.
  bool pump(std::chrono::milliseconds timeout = std::chrono::milliseconds(100)) {
    auto chunk = terminal.read(timeout);
    if (!chunk) return false;
    raw += *chunk;
    screen.feed(*chunk);
    return true;
  }
  // Reads until the raw output from `from` on holds `text`.
  ::testing::AssertionResult pumpUntil(const std::string& text, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + ChildProcess::kFailSafe;
    while (raw.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !pump()) {
        return ::testing::AssertionFailure() << "never showed \"" << text << "\": " << raw;
      }
    }
    return ::testing::AssertionSuccess();
  }
  // Reads until the command has written nothing for a moment: a window resized then changes
  // between two of its frames, not during one.
  void settle() {
    for (auto chunk = terminal.read(std::chrono::milliseconds(50)); chunk && !chunk->empty();
         chunk = terminal.read(std::chrono::milliseconds(50))) {
      raw += *chunk;
      screen.feed(*chunk);
    }
  }
  // Reads until no process holds the terminal any more.
  ::testing::AssertionResult pumpToEnd() {
    auto deadline = std::chrono::steady_clock::now() + ChildProcess::kFailSafe;
    while (pump()) {
      if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "still running: " << raw;
    }
    return ::testing::AssertionSuccess();
  }

  PseudoTerminal terminal;
  TerminalScreen screen;
  std::string raw;
};

std::unique_ptr<ChildProcess> startOnTerminal(std::vector<std::string> arguments, const std::filesystem::path& home,
                                              const std::filesystem::path& errorFile, const PseudoTerminal& terminal) {
  arguments.insert(arguments.begin(), NUVREL_COMMAND_PATH);
  return std::make_unique<ChildProcess>(arguments, testEnvironment(home), errorFile, terminal.devicePath(), true);
}

TEST_F(NuvrelCommandTest, SaveAtATerminalDrawsTheRowsThatFitAndLeavesOneFinalLinePerDownload) {
  // More downloads than rows, and two of one file name from different places.
  std::vector<std::string> arguments{"save"};
  std::vector<std::string> labels;
  for (int i = 1; i <= 35; ++i) {
    const std::string name = "clip-" + std::to_string(100 + i).substr(1) + ".mp4";
    serveSlowly("/v/" + name, TestVideos::video(), 512);
    arguments.push_back(server.url("/v/" + name));
    labels.push_back(name + "  ");
  }
  for (const std::string place : {"a", "b"}) {
    serveSlowly("/" + place + "/clip.mp4", TestVideos::video(), 512);
    arguments.push_back(server.url("/" + place + "/clip.mp4"));
    labels.push_back("clip.mp4 (127.0.0.1:" + std::to_string(server.port()) + "/" + place + "/)  ");
  }
  arguments.insert(arguments.end(), {"--album", "Trips", "--max-transfers", "8", "--library", libraryDir().string(),
                                     "--data-dir", dataDir().string()});

  // A terminal whose every line is in use: the bars start at its bottom and reach its top.
  TerminalRun run(24, 80);
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) expected.push_back("earlier output " + std::to_string(i));
  for (const auto& line : expected) run.screen.feed(line + "\r\n");
  auto command = startOnTerminal(arguments, logs.path(), logs.path() / "save.err", run.terminal);
  // The question comes alone on the screen; the answer is stored for the app.
  ASSERT_TRUE(run.pumpUntil("Allow? [y/N] "));
  run.terminal.type("y\n");
  ASSERT_TRUE(run.pumpToEnd());
  ASSERT_EQ(command->wait(), 0) << command->errorOutput() << run.raw;
  EXPECT_EQ(runCommand({"permission", "org.nuvrel.host"}).output, "org.nuvrel.host: authorized\n");
  EXPECT_EQ(assetsInAlbum("Trips").size(), labels.size());

  // While they ran: bars with their rate and time left, and a line for those that did not fit.
  EXPECT_TRUE(contains(run.raw, "/s  ETA 0:")) << run.raw;
  EXPECT_TRUE(contains(run.raw, " more: ")) << run.raw;
  EXPECT_TRUE(contains(run.raw, " waiting\x1b[K")) << run.raw;

  // Left behind, in the scrollback and on the screen: what was there, the question, then one
  // line a download, and no row of any frame.
  const std::vector<std::string> lines = run.screen.transcript();
  ASSERT_EQ(lines.size(), expected.size() + 1 + labels.size()) << run.raw;
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), lines.begin()));
  EXPECT_TRUE(contains(lines[expected.size()], "Allow? [y/N] y")) << lines[expected.size()];
  for (size_t i = expected.size() + 1; i < lines.size(); ++i) {
    EXPECT_TRUE(contains(lines[i], "  saved to \"Trips\"  ")) << lines[i];
    EXPECT_FALSE(contains(lines[i], "%")) << lines[i];
  }
  for (const auto& label : labels) EXPECT_EQ(countOf(lines, label), 1u) << label;
  EXPECT_EQ(run.screen.movesAboveTheTop(), 0);
}

// Whether the terminal at `device` reads by lines and echoes again.
bool readsLinesWithEcho(const std::filesystem::path& device) {
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios settings = {};
  const bool read = fd >= 0 && ::tcgetattr(fd, &settings) == 0;
  if (fd >= 0) ::close(fd);
  return read && (settings.c_lflag & ICANON) != 0 && (settings.c_lflag & ECHO) != 0;
}

// Waits until the command reads the terminal's keys one at a time.
bool keysTaken(TerminalRun& run) {
  for (int i = 0; i < 100; ++i) {
    if (!readsLinesWithEcho(run.terminal.devicePath())) return true;
    run.pump(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(NuvrelCommandTest, SaveAtATerminalPausesAndResumesWithPAndGivesTheTerminalBackAtEveryEnd) {
  auto release = serveHeld("/held.mp4", TestVideos::video());
  const std::vector<std::string> arguments{"save", server.url("/held.mp4"), "--album", "Trips", "--photos-access",
                                           "authorized", "--library", libraryDir().string(), "--data-dir",
                                           dataDir().string()};
  {
    TerminalRun run(24);
    auto command = startOnTerminal(arguments, logs.path(), logs.path() / "save.err", run.terminal);
    ASSERT_TRUE(run.pumpUntil("held.mp4"));
    ASSERT_TRUE(keysTaken(run));
    run.terminal.type("p");
    ASSERT_TRUE(run.pumpUntil("Paused: press p to resume"));
    const size_t pausedAt = run.raw.size();
    run.terminal.type("p");
    release();
    ASSERT_TRUE(run.pumpToEnd());
    EXPECT_EQ(command->wait(), 0) << command->errorOutput() << run.raw;
    EXPECT_TRUE(contains(run.raw.substr(pausedAt), "saved to \"Trips\"")) << run.raw;
    EXPECT_TRUE(readsLinesWithEcho(run.terminal.devicePath()));
    EXPECT_EQ(assetsInAlbum("Trips").size(), 1u);
  }
  // Stopped by a signal while paused: the terminal is given back all the same.
  auto held = serveHeld("/held-2.mp4", TestVideos::video());
  std::vector<std::string> second = arguments;
  second[1] = server.url("/held-2.mp4");
  TerminalRun run(24);
  auto command = startOnTerminal(second, logs.path(), logs.path() / "save-2.err", run.terminal);
  ASSERT_TRUE(run.pumpUntil("held-2.mp4"));
  ASSERT_TRUE(keysTaken(run));
  run.terminal.type("p");
  ASSERT_TRUE(run.pumpUntil("Paused: press p to resume"));
  command->signal(SIGTERM);
  EXPECT_EQ(command->wait(), 128 + SIGTERM);
  EXPECT_TRUE(readsLinesWithEcho(run.terminal.devicePath()));
  held();
}

TEST_F(NuvrelCommandTest, SaveAtATerminalFollowsTheWindowWhenItIsMadeSmaller) {
  std::vector<std::string> arguments{"save"};
  std::vector<std::function<void()>> releases;
  for (int i = 1; i <= 30; ++i) {
    const std::string path = "/held-" + std::to_string(i) + ".mp4";
    releases.push_back(serveHeld(path, TestVideos::video()));
    arguments.push_back(server.url(path));
  }
  arguments.insert(arguments.end(), {"--album", "Trips", "--photos-access", "authorized", "--library",
                                     libraryDir().string(), "--data-dir", dataDir().string()});

  TerminalRun run(20);
  auto command = startOnTerminal(arguments, logs.path(), logs.path() / "save.err", run.terminal);
  // 19 rows: 18 bars and the line for the others.
  ASSERT_TRUE(run.pumpUntil("... and 12 more: 12 downloading, 0 waiting"));
  run.settle();
  run.terminal.resize(10, 100);
  run.screen.resize(10);
  ASSERT_TRUE(run.pumpUntil("... and 22 more: 22 downloading, 0 waiting", run.raw.size()));
  // The bars that left the screen's top are not reached for.
  EXPECT_EQ(run.screen.movesAboveTheTop(), 0);
  for (auto& release : releases) release();
  ASSERT_TRUE(run.pumpToEnd());
  ASSERT_EQ(command->wait(), 0) << command->errorOutput();

  // What the shrinking pushed into the scrollback stays there, but the window is clean: the
  // last final lines, each written once.
  const std::vector<std::string> shown = run.screen.screen();
  for (size_t row = 0; row + 1 < shown.size(); ++row) {
    EXPECT_TRUE(contains(shown[row], "  saved to \"Trips\"  ")) << shown[row];
  }
  EXPECT_EQ(shown.back(), "");
  const std::vector<std::string> lines = run.screen.transcript();
  EXPECT_EQ(countOf(lines, "saved to \"Trips\""), releases.size());
  for (int i = 1; i <= 30; ++i) {
    const std::string label = "held-" + std::to_string(i) + ".mp4 ";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.rfind(label, 0) == 0 && contains(line, "saved"); }),
              1)
        << label;
  }
}

}  // namespace
}  // namespace nuvrel
