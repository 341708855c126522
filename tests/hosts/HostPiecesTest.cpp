// SPDX-License-Identifier: MIT
// The pieces of the terminal hosts that can be checked without a process: line reading, argument
// parsing, default file names, text widths, the progress bar and the area of bars redrawn on a
// terminal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/runtime/CommandArguments.h"
#include "apps/host/LineReader.h"
#include "hosts/TerminalScreen.h"
#include "apps/cli/LiveArea.h"
#include "apps/cli/ProgressBar.h"
#include "apps/cli/SaveCommand.h"
#include "apps/cli/TextColumns.h"

namespace nuvrel {
namespace {

// Feeds `input` to a LineReader through a pipe and returns what its callbacks reported, in order.
// The writing is done on a thread of its own because a pipe holds only a limited amount: 300000
// bytes written before the reader runs would block for good.
std::vector<std::string> readLines(const std::string& input, size_t maxLineBytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      // A write may take only part of the data, so the loop goes on from where it stopped. Closing
      // the write end afterwards is what lets the reader finish.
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
  // The end is reported exactly once, for empty input too.
  EXPECT_EQ(ends, 1);
  return seen;
}

TEST(LineReaderTest, SplitsLinesAndSkipsTheOverlongOnesWhole) {
  // The limit is inclusive: 8 bytes pass as a line and 9 are overlong. A '\r' before the line
  // break is dropped, an empty line still counts, and the last line needs no line break.
  EXPECT_EQ(readLines("a\r\nbb\n\n12345678\n123456789\nc", 8),
            (std::vector<std::string>{"line:a", "line:bb", "line:", "line:12345678", "overlong:9", "line:c"}));
  // A long line across many reads is skipped up to its line break, and only it.
  std::string big(300000, 'x');
  // The second long line ends with the input rather than a line break, and is still reported with
  // its full length.
  EXPECT_EQ(readLines(big + "\nnext\n" + big, 1000),
            (std::vector<std::string>{"overlong:300000", "line:next", "overlong:300000"}));
  EXPECT_EQ(readLines("", 8), std::vector<std::string>{});
}

TEST(CommandArgumentsTest, ParsesOptionsAndRefusesWhatItDoesNotKnow) {
  // The first set names the options that take a value, the second the flags that take none.
  CommandArguments::Grammar grammar{{"album", "library"}, {"help", "json"}};
  // A value may follow as the next argument or after '='. Everything after a bare "--" is
  // positional, which is why the second "--album" is not an option missing its value.
  CommandArguments parsed({"http://a/1", "--album", "Trips", "--json", "--library=/x", "--", "--album"}, grammar);
  EXPECT_EQ(parsed.value("album"), "Trips");
  EXPECT_EQ(parsed.value("library"), "/x");
  EXPECT_TRUE(parsed.flag("json"));
  EXPECT_FALSE(parsed.flag("help"));
  EXPECT_EQ(parsed.positionals(), (std::vector<std::string>{"http://a/1", "--album"}));

  // In order: an unknown option, a missing value, an option given twice, a value given to a flag,
  // and an unknown option with a single dash.
  const std::vector<std::vector<std::string>> wrong = {
      {"--colour"}, {"--album"}, {"--album", "A", "--album", "B"}, {"--json=yes"}, {"-x"},
  };
  for (const auto& arguments : wrong) EXPECT_THROW(CommandArguments(arguments, grammar), std::invalid_argument);
}

TEST(SaveCommandTest, HeaderOptionsAreTakenOutAsCurlTakesThem) {
  std::vector<std::string> arguments = {"http://127.0.0.1:9/a.mp4", "-H", "Authorization: Bearer t", "--album", "A",
                                        "-HX-Trace:t1", "--header=X-Empty:", "--", "-H", "X: y"};
  const JSON headers = SaveCommand::takeHeaders(arguments);
  EXPECT_EQ(headers, (JSON{{"Authorization", "Bearer t"}, {"X-Trace", "t1"}, {"X-Empty", ""}}));
  EXPECT_EQ(arguments, (std::vector<std::string>{"http://127.0.0.1:9/a.mp4", "--album", "A", "--", "-H", "X: y"}));

  const std::vector<std::vector<std::string>> refused = {
      {"-H"}, {"-H", "no colon"}, {"-H", ": v"}, {"-H", "A: 1", "-H", "A: 2"}, {"-H", "Range: bytes=0-"},
      {"-H", "Bad Name: v"}};
  for (auto arguments : refused) EXPECT_THROW(SaveCommand::takeHeaders(arguments), std::invalid_argument);
}

TEST(SaveCommandTest, TheFileNameIsTheLastPathSegmentDecoded) {
  // The query and the fragment are cut off before decoding, and percent escapes may spell UTF-8
  // bytes.
  const std::vector<std::pair<std::string, std::string>> named = {
      {"http://127.0.0.1/clip.mp4", "clip.mp4"},
      {"https://127.0.0.1:8443/a/b/My%20Clip.mp4?token=1#t", "My Clip.mp4"},
      {"http://127.0.0.1/%C3%A9t%C3%A9.mov", "\xC3\xA9t\xC3\xA9.mov"},
  };
  for (const auto& [url, filename] : named) EXPECT_EQ(SaveCommand::defaultFilename(url), filename) << url;

  // The first two have no last segment. The others decode to something that is no plain file name:
  // "a/b.mp4" with a slash, "..", and a name with a NUL byte in it.
  for (const std::string url : {"http://127.0.0.1/", "http://127.0.0.1", "http://127.0.0.1/a%2Fb.mp4",
                                "http://127.0.0.1/x/%2E%2E", "http://127.0.0.1/a%00b.mp4"}) {
    EXPECT_THROW(SaveCommand::defaultFilename(url), std::invalid_argument) << url;
  }
}

TEST(ProgressBarTest, ShowsBytesTotalAndRateWithinTheWidth) {
  ProgressBar bar("a-rather-long-video-file-name-that-goes-on.mp4");
  // The times are passed in, so the rates come out exact and the test needs no sleep.
  auto start = std::chrono::steady_clock::time_point{};
  bar.update(0, 4 * 1024 * 1024, start);
  // 1 MiB in one second gives the rate of 1 MiB/s; the 3 MiB still to come at that rate give the
  // ETA of 0:03.
  bar.update(1024 * 1024, 4 * 1024 * 1024, start + std::chrono::seconds(1));
  ASSERT_TRUE(bar.rate());
  EXPECT_DOUBLE_EQ(*bar.rate(), 1024.0 * 1024.0);

  std::string line = bar.render(100, bar.labelColumns());
  EXPECT_NE(line.find(" 25%"), std::string::npos) << line;
  EXPECT_NE(line.find("1.0 MiB / 4.0 MiB"), std::string::npos) << line;
  EXPECT_NE(line.find("1.0 MiB/s  ETA 0:03"), std::string::npos) << line;
  EXPECT_EQ(bar.plainLine(), "a-rather-long-video-file-name-that-goes-on.mp4: 1.0 MiB of 4.0 MiB (25%), 1.0 MiB/s, ETA 0:03");
  // Width 10 is narrower than the label alone, so the label has to give way too. The bound is on
  // bytes, which is at least as strict as one on columns.
  for (int width : {10, 30, 60, 100, 200}) EXPECT_LE(bar.render(width, bar.labelColumns()).size(), size_t(width));

  ProgressBar unknown("clip.mp4");
  // A total of -1 means the size is unknown, so there is no percentage. 5000 / 1024 is 4.88, shown
  // as 4.9 KiB.
  unknown.update(5000, -1, start);
  line = unknown.render(80, unknown.labelColumns());
  EXPECT_EQ(line.find('%'), std::string::npos) << line;
  EXPECT_NE(line.find("4.9 KiB"), std::string::npos) << line;

  unknown.finish(false, "failed: HTTP 404 Not Found");
  EXPECT_EQ(unknown.plainLine(), "clip.mp4: failed: HTTP 404 Not Found");
}

TEST(ProgressBarTest, AWaitingDownloadAndAFinishedOneShowNoBar) {
  auto start = std::chrono::steady_clock::time_point{};
  // Nothing came yet (no byte, no size announced), or the plugin says it is queued.
  ProgressBar early("early.mp4");
  early.update(0, 0, start);
  EXPECT_TRUE(early.waiting());
  // The label is padded to 12 columns and two spaces follow: 3 + 2 after the 9 letters of
  // "early.mp4".
  EXPECT_EQ(early.render(100, 12), "early.mp4     waiting");
  early.update(0, 5000, start);
  EXPECT_FALSE(early.waiting());
  EXPECT_NE(early.render(100, 12).find("  0%"), std::string::npos);
  // Being queued outweighs the size that is already known.
  early.setQueued(true);
  EXPECT_TRUE(early.waiting());

  // No estimate while nothing moves.
  ProgressBar stalled("stalled.mp4");
  stalled.update(1000, 4000, start);
  // The same count two seconds later: without progress there is no rate to divide the remaining
  // 3000 bytes by.
  stalled.update(1000, 4000, start + std::chrono::seconds(2));
  EXPECT_FALSE(stalled.secondsLeft());
  EXPECT_EQ(stalled.render(200, 12).find("ETA"), std::string::npos);

  // The final line: the outcome, and for a saved video its size and how long it took, whatever
  // the last report said.
  ProgressBar saved("clip.mp4");
  saved.update(0, 3 * 1024 * 1024, start);
  saved.update(1024 * 1024, 3 * 1024 * 1024, start + std::chrono::seconds(1));
  // The last report was 1 MiB of 3, yet the line gives the full 3.0 MiB. The 75 seconds since the
  // first update show as 1:15.
  saved.finish(true, "saved to \"Trips\"", start + std::chrono::seconds(75));
  EXPECT_EQ(saved.render(100, 10), "clip.mp4    saved to \"Trips\"  3.0 MiB in 1:15");
  // The label takes 10 + 2 of the 20 columns; the 8 left hold "saved" and three dots.
  EXPECT_EQ(saved.render(20, 10), "clip.mp4    saved...");
  ProgressBar failed("gone.mp4");
  // Finished without a single update, so there is no size or duration to show.
  failed.finish(false, "failed: HTTP 404 Not Found");
  EXPECT_EQ(failed.render(100, 8), "gone.mp4  failed: HTTP 404 Not Found");
}

TEST(ProgressBarTest, FormatsTimesLeft) {
  // Fractions round up, so 0.2 s left does not read as 0:00. 3723 is 3600 + 2 * 60 + 3, hours
  // appear only when needed, very long times stop at 99:00:00 and negative ones at zero.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0:00"}, {0.2, "0:01"}, {59.5, "1:00"}, {754, "12:34"}, {3723, "1:02:03"}, {1e9, "99:00:00"}, {-5, "0:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(ProgressBar::formatSeconds(seconds), text) << seconds;
}

TEST(TextColumnsTest, CountsColumnsAsATerminalShowsThem) {
  // The literal with the zero-width space is split before "b" because a hex escape takes every hex
  // digit that follows, and b is one.
  const std::vector<std::pair<std::string, int>> widths = {
      {"", 0},
      {"clip.mp4", 8},
      {"Caf\xC3\xA9", 4},                 // precomposed
      {"Cafe\xCC\x81", 4},                // e and a combining accent
      {"\xE6\x9D\xB1\xE4\xBA\xAC", 4},      // two CJK characters
      {"\xF0\x9F\x8E\xAC!", 3},            // an emoji, then ASCII
      {"\xEF\xBC\xA1", 2},                 // a fullwidth letter
      {"a\xE2\x80\x8B" "b", 2},           // a zero-width space
      {"\xFF\xC3", 2},                     // no valid sequence: a column a byte
      {"\xED\xA0\x80", 3},                 // a surrogate is no character
  };
  for (const auto& [text, columns] : widths) EXPECT_EQ(textColumns(text), columns) << text;
}

TEST(TextColumnsTest, CutsAndPadsByColumnsWithoutSplittingACharacter) {
  const std::string tokyo = "\xE6\x9D\xB1\xE4\xBA\xAC";  // 4 columns, 6 bytes
  // 4 columns, 1 for "t" and 3 for the dots make 8.
  EXPECT_EQ(fitColumns(tokyo + "tower.mp4", 8), tokyo + "t...");
  EXPECT_EQ(fitColumns(tokyo + "tower.mp4", 7), tokyo + "...");
  // The dots leave 3 columns and the second character would need the fourth, so the result is only
  // 5 columns wide.
  EXPECT_EQ(fitColumns(tokyo + "tower.mp4", 6), "\xE6\x9D\xB1...");  // a half character is not shown
  EXPECT_EQ(fitColumns("short", 8), "short");
  // Too narrow for three dots, so only as many as fit are shown.
  EXPECT_EQ(fitColumns("long text", 2), "..");
  // The middle goes: both ends stay.
  EXPECT_EQ(fitColumnsMiddle("clip.mp4 (127.0.0.1:8000/a/clip.mp4)", 21), "clip.mp4 ...clip.mp4)");
  // Of 9 columns the dots take 3, leaving 3 at each end: one two-column character each, 7 in all.
  EXPECT_EQ(fitColumnsMiddle(tokyo + tokyo + tokyo, 9), "\xE6\x9D\xB1...\xE4\xBA\xAC");
  // Padding by bytes would add nothing here, as the text is already 6 bytes long.
  EXPECT_EQ(padRight(tokyo, 6), tokyo + "  ");
  EXPECT_EQ(padLeft(tokyo, 5), " " + tokyo);
  // Padding does not cut: a text wider than asked comes back whole.
  EXPECT_EQ(padRight("overlong", 3), "overlong");
}

TEST(ProgressBarTest, FormatsByteCounts) {
  // Units step by 1024, and 1023 is still given in bytes. The LL is needed because 5 << 30 does
  // not fit a 32-bit int.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {5LL << 30, "5.0 GiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ProgressBar::formatBytes(bytes), text);
}


// A terminal of 5 rows whose every line is in use (earlier output fills it), and the area
// redrawn on it.
class LiveAreaTest : public ::testing::Test {
 protected:
  LiveAreaTest() {
    for (int i = 0; i < 8; ++i) screen.feed("earlier " + std::to_string(i) + "\r\n");
  }

  // Draws a frame; what it wrote.
  std::string draw(const std::vector<std::string>& finished, const std::vector<std::string>& rows, int screenRows = 5,
                   int columns = 20) {
    std::string text = area.redraw(finished, rows, screenRows, columns);
    screen.feed(text);
    return text;
  }

  std::vector<std::string> earlier(int from, int to) const {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i) lines.push_back("earlier " + std::to_string(i));
    return lines;
  }

  static bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  TerminalScreen screen{5, 20};
  LiveArea area;
};

TEST_F(LiveAreaTest, RewritesOnlyTheRowsThatChangedAndKeepsEachFinishedLineOnce) {
  draw({}, {"a 10%", "b 10%", "c waiting", "+2 more"});
  EXPECT_EQ(screen.screen(), (std::vector<std::string>{"a 10%", "b 10%", "c waiting", "+2 more", ""}));

  // The same frame writes nothing; a frame with one row changed writes that row alone.
  EXPECT_EQ(draw({}, {"a 10%", "b 10%", "c waiting", "+2 more"}), "");
  const std::string changed = draw({}, {"a 10%", "b 20%", "c waiting", "+2 more"});
  EXPECT_TRUE(contains(changed, "b 20%")) << changed;
  for (const std::string row : {"a 10%", "c waiting", "+2 more"}) EXPECT_FALSE(contains(changed, row)) << changed;
  // A shorter text leaves nothing of the longer one behind.
  draw({}, {"a 9", "b 20%", "c waiting", "+2 more"});
  EXPECT_EQ(screen.screen()[0], "a 9");

  // More rows than the screen holds: those that fit, the cursor's row kept below them.
  draw({}, {"a 30%", "b 30%", "c 5%", "d 1%", "e 1%", "f 1%"});
  EXPECT_EQ(screen.screen(), (std::vector<std::string>{"a 30%", "b 30%", "c 5%", "d 1%", ""}));

  // Finished lines go above the area, once; the area shrinks to nothing at the end.
  draw({"a saved"}, {"b 60%", "c 40%", "d 9%"});
  EXPECT_EQ(screen.screen(), (std::vector<std::string>{"a saved", "b 60%", "c 40%", "d 9%", ""}));
  draw({"c saved", "b saved"}, {"d 50%"});
  draw({"d failed: HTTP 404"}, {});
  EXPECT_EQ(area.rows(), 0u);

  // The scrollback got the earlier output and the finished lines, and not one row of the area.
  std::vector<std::string> expected = earlier(0, 8);
  expected.insert(expected.end(), {"a saved", "c saved", "b saved", "d failed: HTTP 404"});
  EXPECT_EQ(screen.transcript(), expected);
  EXPECT_EQ(screen.movesAboveTheTop(), 0);
}

TEST_F(LiveAreaTest, AWindowMadeShorterOrNarrowerIsRedrawnFromItsTopRow) {
  // 8 rows, an area of 7 (the earlier output scrolled up out of the screen).
  screen.resize(8);
  draw({}, {"r1", "r2", "r3", "r4", "r5", "r6", "r7"}, 8);
  // 4 rows: the terminal keeps the cursor's row and the three above it (r5, r6, r7).
  screen.resize(4);
  const std::string text = draw({}, {"r1", "r2", "r3 moved"}, 4);
  EXPECT_EQ(screen.screen(), (std::vector<std::string>{"r1", "r2", "r3 moved", ""}));
  EXPECT_EQ(screen.movesAboveTheTop(), 0) << text;

  // In a window of another width each row is written again, changed or not.
  const std::string wider = draw({}, {"r1", "r2", "r3 moved"}, 4, 30);
  for (const std::string row : {"r1", "r2", "r3 moved"}) EXPECT_TRUE(contains(wider, row)) << wider;
  EXPECT_EQ(screen.screen(), (std::vector<std::string>{"r1", "r2", "r3 moved", ""}));
}

}  // namespace
}  // namespace nuvrel
