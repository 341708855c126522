// The pieces of the terminal hosts that can be checked without a process: line reading, argument
// parsing, default file names and the progress bar.

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hosts/CommandArguments.h"
#include "hosts/LineReader.h"
#include "hosts/cli/ProgressBar.h"
#include "hosts/cli/SaveCommand.h"

namespace nuvrel {
namespace {

std::vector<std::string> readLines(const std::string& input, size_t maxLineBytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t written = ::write(fds[1], input.data() + done, input.size() - done);
      if (written <= 0) break;
      done += static_cast<size_t>(written);
    }
    ::close(fds[1]);
  });
  std::vector<std::string> seen;
  int ends = 0;
  LineReader reader(fds[0], maxLineBytes,
                    {[&](std::string line) { seen.push_back("line:" + line); },
                     [&](size_t bytes) { seen.push_back("overlong:" + std::to_string(bytes)); }, [&] { ++ends; }});
  reader.run();
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(ends, 1);
  return seen;
}

TEST(LineReaderTest, SplitsLinesAndSkipsTheOverlongOnesWhole) {
  EXPECT_EQ(readLines("a\r\nbb\n\n12345678\n123456789\nc", 8),
            (std::vector<std::string>{"line:a", "line:bb", "line:", "line:12345678", "overlong:9", "line:c"}));
  // A long line across many reads is skipped up to its line break, and only it.
  std::string big(300000, 'x');
  EXPECT_EQ(readLines(big + "\nnext\n" + big, 1000),
            (std::vector<std::string>{"overlong:300000", "line:next", "overlong:300000"}));
  EXPECT_EQ(readLines("", 8), std::vector<std::string>{});
}

TEST(CommandArgumentsTest, ParsesOptionsAndRefusesWhatItDoesNotKnow) {
  CommandArguments::Grammar grammar{{"album", "library"}, {"help", "json"}};
  CommandArguments parsed({"http://a/1", "--album", "Trips", "--json", "--library=/x", "--", "--album"}, grammar);
  EXPECT_EQ(parsed.value("album"), "Trips");
  EXPECT_EQ(parsed.value("library"), "/x");
  EXPECT_TRUE(parsed.flag("json"));
  EXPECT_FALSE(parsed.flag("help"));
  EXPECT_EQ(parsed.positionals(), (std::vector<std::string>{"http://a/1", "--album"}));

  const std::vector<std::vector<std::string>> wrong = {
      {"--colour"}, {"--album"}, {"--album", "A", "--album", "B"}, {"--json=yes"}, {"-x"},
  };
  for (const auto& arguments : wrong) EXPECT_THROW(CommandArguments(arguments, grammar), std::invalid_argument);
}

TEST(SaveCommandTest, TheFileNameIsTheLastPathSegmentDecoded) {
  const std::vector<std::pair<std::string, std::string>> named = {
      {"http://127.0.0.1/clip.mp4", "clip.mp4"},
      {"https://127.0.0.1:8443/a/b/My%20Clip.mp4?token=1#t", "My Clip.mp4"},
      {"http://127.0.0.1/%C3%A9t%C3%A9.mov", "\xC3\xA9t\xC3\xA9.mov"},
  };
  for (const auto& [url, filename] : named) EXPECT_EQ(SaveCommand::defaultFilename(url), filename) << url;

  for (const std::string url : {"http://127.0.0.1/", "http://127.0.0.1", "http://127.0.0.1/a%2Fb.mp4",
                                "http://127.0.0.1/x/%2E%2E", "http://127.0.0.1/a%00b.mp4"}) {
    EXPECT_THROW(SaveCommand::defaultFilename(url), std::invalid_argument) << url;
  }
}

TEST(ProgressBarTest, ShowsBytesTotalAndRateWithinTheWidth) {
  ProgressBar bar("a-rather-long-video-file-name-that-goes-on.mp4");
  auto start = std::chrono::steady_clock::time_point{};
  bar.update(0, 4 * 1024 * 1024, start);
  bar.update(1024 * 1024, 4 * 1024 * 1024, start + std::chrono::seconds(1));
  ASSERT_TRUE(bar.rate());
  EXPECT_DOUBLE_EQ(*bar.rate(), 1024.0 * 1024.0);

  std::string line = bar.render(100, bar.labelColumns());
  EXPECT_NE(line.find(" 25%"), std::string::npos) << line;
  EXPECT_NE(line.find("1.0 MiB / 4.0 MiB"), std::string::npos) << line;
  EXPECT_NE(line.find("1.0 MiB/s"), std::string::npos) << line;
  for (int width : {10, 30, 60, 100, 200}) EXPECT_LE(bar.render(width, bar.labelColumns()).size(), size_t(width));

  ProgressBar unknown("clip.mp4");
  unknown.update(5000, -1, start);
  line = unknown.render(80, unknown.labelColumns());
  EXPECT_EQ(line.find('%'), std::string::npos) << line;
  EXPECT_NE(line.find("4.9 KiB"), std::string::npos) << line;

  unknown.finish(false, "failed: HTTP 404 Not Found");
  EXPECT_EQ(unknown.plainLine(), "clip.mp4: failed: HTTP 404 Not Found");
}

TEST(ProgressBarTest, FormatsByteCounts) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {5LL << 30, "5.0 GiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ProgressBar::formatBytes(bytes), text);
}

}  // namespace
}  // namespace nuvrel
