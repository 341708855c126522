// SPDX-License-Identifier: MIT
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "fakes/FakePlatform.h"
#include "platform/Platform.h"

namespace nuvrel {
namespace {

TEST(EscapeControlCharactersTest, ShowsControlsAndBrokenUTF8EscapedAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"clip.mp4", "clip.mp4"},
      {"a\nb", "a\\nb"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f", "\\x7f"},
      {"\x1f ~", "\\x1f ~"},
      // Valid UTF-8 stays as it is, C1 controls aside.
      {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC \xEF\xBF\xBF", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC \xEF\xBF\xBF"},
      {"\xC2\x9B" "2J \xC2\x85 \xC2\xA0", "\\u009b2J \\u0085 \xC2\xA0"},
      // Characters that reorder or break the text around them: the bidirectional formatting
      // characters and the line and paragraph separators; their neighbours stay.
      {"Trips\xE2\x80\xAE" "4pm.mp4", "Trips\\u202e4pm.mp4"},
      {"\xE2\x80\xAA \xE2\x80\xAC \xE2\x81\xA6 \xE2\x81\xA9", "\\u202a \\u202c \\u2066 \\u2069"},
      {"\xE2\x80\x8E \xE2\x80\x8F \xD8\x9C", "\\u200e \\u200f \\u061c"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029"},
      {"\xE2\x80\x8D \xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA \xD8\x9B",
       "\xE2\x80\x8D \xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA \xD8\x9B"},
      // Bytes that are no part of valid UTF-8: stray, cut short, overlong, surrogates, past U+10FFFF.
      {"\x9b" "2J", "\\x9b2J"},
      {"a\xC3", "a\\xc3"},
      {"\xC0\x8A", "\\xc0\\x8a"},
      {"\xE0\x80\x8A", "\\xe0\\x80\\x8a"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xFF", "\\xff"},
      // Backslashes are kept: escaping twice changes nothing.
      {"C:\\x1b\\n", "C:\\x1b\\n"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(escapeControlCharacters(text), shown) << shown;
    EXPECT_EQ(escapeControlCharacters(shown), shown);
  }
}

TEST(EscapeControlCharactersTest, JSONTextKeepsItsValueAndItsLayout) {
  const std::pair<std::string, std::string> cases[] = {
      {"[\n  \"clip.mp4\",\n  \"Caf\xC3\xA9\"\n]", "[\n  \"clip.mp4\",\n  \"Caf\xC3\xA9\"\n]"},
      {"{\"title\": \"Trips\xE2\x80\xAE" "4pm\\u001b\"}", "{\"title\": \"Trips\\u202e4pm\\u001b\"}"},
      {"[\"\x7f\xC2\x9B\xE2\x80\xA8\xE2\x81\xA6\xD8\x9C\"]", "[\"\\u007f\\u009b\\u2028\\u2066\\u061c\"]"},
  };
  for (const auto& [json, shown] : cases) {
    EXPECT_EQ(escapeControlCharactersInJSON(json), shown) << shown;
    EXPECT_EQ(nlohmann::json::parse(shown), nlohmann::json::parse(json)) << shown;
  }
}

class LinesSink final : public LogSink {
 public:
  void writeLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(LogLineTest, EveryLineReachesTheSinkAsOneLine) {
  auto sink = std::make_shared<LinesSink>();
  FakePlatform fake;
  ScopedPlatform installed(fake.platform({.log = sink}));
  logLine("File exists at: /docs/a.mp4\nRemoved and cleaned up download with key 1. Downloads left: 0");
  logLine("starting download http://127.0.0.1/\x1b[2J");
  EXPECT_EQ(sink->lines, (std::vector<std::string>{
                             "File exists at: /docs/a.mp4\\nRemoved and cleaned up download with key 1. Downloads left: 0",
                             "starting download http://127.0.0.1/\\x1b[2J"}));
}

}  // namespace
}  // namespace nuvrel
