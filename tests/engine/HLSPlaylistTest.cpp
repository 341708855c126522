// SPDX-License-Identifier: MIT
#include "engine/stream/HLSPlaylist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvrel {
namespace {

// Feeds playlist texts to the parser and checks either the parsed result or the reason for a
// refusal. The parser answers with a playlist or a problem string; parsed unwraps the first for
// tests that expect success, and problemOf unwraps the second for tests that expect a refusal.
// Relative addresses in the texts are resolved against this base, whose last path part and query
// do not carry over.
const URL kBase = *URL::fromString("http://127.0.0.1:8/streams/a/index.m3u8?t=1");

// A refusal is recorded as a failure that does not end the test, because a fatal gtest assertion
// cannot be used in a function that returns a value. A minimal one-segment playlist is returned
// instead, so the caller still has an object to look at.
HLSPlaylist parsed(const std::string& text, const HLSPlaylist::Limits& limits = {}) {
  auto result = HLSPlaylist::parse(text, kBase, limits);
  if (auto* problem = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << "refused: " << *problem;
    return std::get<HLSPlaylist>(HLSPlaylist::parse("#EXTM3U\n#EXTINF:1,\nx.ts\n#EXT-X-ENDLIST\n", kBase));
  }
  return std::get<HLSPlaylist>(result);
}

// An accepted text gives a marker string, so a test that expected a refusal fails with a readable
// message.
std::string problemOf(const std::string& text, const HLSPlaylist::Limits& limits = {}) {
  auto result = HLSPlaylist::parse(text, kBase, limits);
  auto* problem = std::get_if<std::string>(&result);
  return problem ? *problem : std::string("(accepted)");
}

TEST(HLSPlaylistTest, MediaPlaylistSegmentsResolvedWithSequenceKeysAndRanges) {
  // One text combines several forms that must be tolerated: a byte order mark, both line endings,
  // a plain comment, an empty title after the duration, and blanks around an address.
  const auto playlist = parsed(
      "\xEF\xBB\xBF#EXTM3U\r\n"
      "#EXT-X-VERSION:7\n"
      "#EXT-X-TARGETDURATION:4\n"
      "#EXT-X-MEDIA-SEQUENCE:41\n"
      "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"
      "# a comment\n"
      "#EXTINF:4.004,first\n"
      "#EXT-X-BYTERANGE:1000@720\n"
      "all.mp4\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/k1\",IV=0x0102\n"
      "#EXTINF:2.5,\n"
      "#EXT-X-BYTERANGE:500\n"
      "all.mp4\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"https://127.0.0.1:9/k2\"\n"
      "#EXTINF:1,\n"
      "../b/seg.ts?x=1\n"
      "#EXT-X-KEY:METHOD=NONE\n"
      "#EXTINF:1,\n"
      "  http://[::1]:8/c.ts  \n"
      "#EXT-X-ENDLIST\n");
  ASSERT_EQ(playlist.kind(), HLSPlaylist::Kind::media);
  ASSERT_TRUE(playlist.map());
  EXPECT_EQ(playlist.map()->uri.absoluteString(), "http://127.0.0.1:8/streams/a/init.mp4");
  EXPECT_EQ(playlist.map()->range->length, 720);
  const auto& s = playlist.segments();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].uri.absoluteString(), "http://127.0.0.1:8/streams/a/all.mp4");
  EXPECT_DOUBLE_EQ(s[0].duration, 4.004);
  EXPECT_EQ(s[0].range->offset, 720);
  // The second range gives only a length, so it starts where the first one ended: 720 + 1000 =
  // 1720.
  EXPECT_EQ(s[1].range->offset, 1720);  // follows the previous range of the same resource
  EXPECT_EQ(s[1].range->length, 500);
  // A key applies to the segments after its tag, and this segment comes before the first one.
  EXPECT_FALSE(s[0].key);
  ASSERT_TRUE(s[1].key);
  EXPECT_EQ(s[1].key->uri.absoluteString(), "http://127.0.0.1:8/keys/k1");
  // The short value 0x0102 is aligned to the right: its two bytes land at 14 and 15, and the bytes
  // in front are zero.
  EXPECT_EQ(s[1].iv()[14], 0x01);
  EXPECT_EQ(s[1].iv()[15], 0x02);
  EXPECT_EQ(s[1].iv()[0], 0x00);
  // The two dots climb from /streams/a/ to /streams/, and the segment keeps its own query while
  // that of the base is dropped.
  EXPECT_EQ(s[2].uri.absoluteString(), "http://127.0.0.1:8/streams/b/seg.ts?x=1");
  ASSERT_TRUE(s[2].key);
  // The first segment has number 41, so the third has 41 + 2 = 43.
  EXPECT_EQ(s[2].sequence, 43);
  const auto iv = s[2].iv();  // no IV: the sequence number, big-endian
  EXPECT_EQ(iv[15], 43);
  EXPECT_EQ(iv[14], 0);
  // METHOD=NONE ends the key that was in force for the segment before.
  EXPECT_FALSE(s[3].key);
  EXPECT_EQ(s[3].uri.absoluteString(), "http://[::1]:8/c.ts");
}

TEST(HLSPlaylistTest, MasterChoosesHighestBandwidthUnderTheHeightAndTheDefaultAudio) {
  // The variants are listed low, high, middle, and the default audio comes second, so a choice by
  // position alone would fail. The quoted values with a comma inside (the name "de, main" and the
  // codecs) must not be split into two attributes.
  const auto playlist = parsed(
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",DEFAULT=NO,URI=\"en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"de, main\",DEFAULT=YES,URI=\"de.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"sub\",NAME=\"x\",URI=\"sub.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"inband\",NAME=\"x\",DEFAULT=YES\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\",AUDIO=\"aud\"\n"
      "low.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1920x1080,AUDIO=\"aud\"\n"
      "high.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1500000,RESOLUTION=1280x720,AUDIO=\"inband\"\n"
      "mid.m3u8\n");
  ASSERT_EQ(playlist.kind(), HLSPlaylist::Kind::master);
  ASSERT_EQ(playlist.variants().size(), 3u);
  struct Case {
    std::optional<int64_t> maxHeight;
    std::optional<std::string> chosen;
  };
  // The height limit is inclusive: 1080 still allows the 1080 variant, while 1079 falls back to
  // 720. Without a limit the highest bandwidth wins, and 359 is below the smallest variant, so
  // nothing is chosen.
  for (const auto& c : std::vector<Case>{{std::nullopt, "high.m3u8"}, {1080, "high.m3u8"}, {1079, "mid.m3u8"},
                                          {360, "low.m3u8"}, {359, std::nullopt}}) {
    auto variant = playlist.chooseVariant(c.maxHeight);
    // This has to stop the test on a mismatch, since c.chosen is read below whenever a variant was
    // found.
    ASSERT_EQ(variant.has_value(), c.chosen.has_value());
    if (variant) {
      EXPECT_EQ(variant->uri.absoluteString(), "http://127.0.0.1:8/streams/a/" + *c.chosen);
    }
  }
  // With no limit the 1920x1080 variant is chosen. It names the group "aud", whose default entry
  // is the German one.
  auto audio = playlist.audioFor(*playlist.chooseVariant(std::nullopt));
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->uri->absoluteString(), "http://127.0.0.1:8/streams/a/de.m3u8");
  // The default audio of "inband" is inside the variant itself: nothing separate to fetch.
  EXPECT_FALSE(playlist.audioFor(*playlist.chooseVariant(720)));
}

TEST(HLSPlaylistTest, RefusesWhatCannotBeSavedWithAReason) {
  HLSPlaylist::Limits small;
  small.maxBytes = 200;
  small.maxLineLength = 40;
  small.maxSegments = 2;
  small.maxVariants = 1;
  // A media playlist without this tag is refused as live, so the other media cases append it in
  // order to fail for their own reason.
  const std::string end = "#EXT-X-ENDLIST\n";
  struct Case {
    const char* what;
    std::string text;
    std::string reasonPart;
    HLSPlaylist::Limits limits;
  };
  // Some cases depend on exact numbers. The overflow case asks for 10 bytes at
  // 9223372036854775800, which ends past the largest int64_t, 9223372036854775807. The "nul" text
  // passes its length of 25, because a plain C string would end at the NUL. The "bytes" text
  // breaks both the size and the line limit and must be refused for its size, while the "line"
  // text stays below 200 bytes so that only its 41-character line is at fault.
  const std::vector<Case> cases = {
      {"live", "#EXTM3U\n#EXTINF:1,\na.ts\n", "Live streams cannot be saved", {}},
      {"sample-aes", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:1,\na.ts\n" + end,
       "Encrypted streams (SAMPLE-AES) cannot be saved.", {}},
      {"other drm", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI=\"k\"\n#EXTINF:1,\na.ts\n" + end,
       "Encrypted streams (SAMPLE-AES-CTR)", {}},
      {"key format", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"com.vendor.drm\"\n#EXTINF:1,\na.ts\n" + end,
       "Encrypted streams (com.vendor.drm)", {}},
      {"key without uri", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n#EXTINF:1,\na.ts\n" + end, "names no URI", {}},
      {"file uri", "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n" + end, "no download URL: \"file:///etc/passwd\"", {}},
      {"ftp key", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"ftp://127.0.0.1/k\"\n#EXTINF:1,\na.ts\n" + end,
       "no download URL", {}},
      {"data map", "#EXTM3U\n#EXT-X-MAP:URI=\"data:,x\"\n#EXTINF:1,\na.mp4\n" + end, "no download URL", {}},
      {"variant uri", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///x.m3u8\n", "no download URL", {}},
      {"audio uri", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"javascript:x\"\n", "no download URL", {}},
      {"not a playlist", "<html>", "does not begin with #EXTM3U", {}},
      {"nul", std::string("#EXTM3U\n#EXTINF:1,\na\0.ts\n", 25) + end, "not text", {}},
      {"no duration", "#EXTM3U\na.ts\n" + end, "no duration", {}},
      {"bad duration", "#EXTM3U\n#EXTINF:-1,\na.ts\n" + end, "malformed (EXTINF)", {}},
      {"range without offset first", "#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:10\na.ts\n" + end, "no offset", {}},
      {"range overflow", "#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:10@9223372036854775800\na.ts\n" + end,
       "malformed (EXT-X-BYTERANGE)", {}},
      {"zero range", "#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:0@0\na.ts\n" + end, "malformed", {}},
      {"no segments", "#EXTM3U\n" + end, "no segment", {}},
      {"dangling variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", "names no URI", {}},
      {"mixed", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:1,\na.ts\n" + end, "mixes", {}},
      {"changing map", "#EXTM3U\n#EXT-X-MAP:URI=\"i1\"\n#EXTINF:1,\na\n#EXT-X-MAP:URI=\"i2\"\n#EXTINF:1,\nb\n" + end,
       "initialization section changes", {}},
      {"bad iv", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xZZ\n#EXTINF:1,\na.ts\n" + end, "IV", {}},
      {"unclosed quote", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\n#EXTINF:1,\na\n" + end, "malformed (EXT-X-MAP)", {}},
      {"bytes", "#EXTM3U\n#EXTINF:1,\n" + std::string(300, 'a') + "\n" + end, "larger than 200 bytes", small},
      {"line", "#EXTM3U\n#EXTINF:1,\n" + std::string(41, 'a') + "\n" + end, "longer than 40 bytes", small},
      {"segments", "#EXTM3U\n#EXTINF:1,\na\n#EXTINF:1,\nb\n#EXTINF:1,\nc\n" + end, "more than 2 segments", small},
      {"variants", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na\n#EXT-X-STREAM-INF:BANDWIDTH=2\nb\n",
       "more than 1 variants", small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only a part of the reason is compared, so the rest of the wording may change. The whole
    // reason is printed on a failure.
    EXPECT_NE(problemOf(c.text, c.limits).find(c.reasonPart), std::string::npos) << problemOf(c.text, c.limits);
  }
  // At the limits exactly: accepted.
  EXPECT_EQ(problemOf("#EXTM3U\n#EXTINF:1,\na\n#EXTINF:1,\nb\n" + end, small), "(accepted)");
  // The line has exactly the 40 bytes allowed, so the line ending is not counted.
  EXPECT_EQ(problemOf("#EXTM3U\n#EXTINF:1,\n" + std::string(40, 'a') + "\n" + end, small), "(accepted)");
}

TEST(HLSPlaylistTest, LooksLikePlaylistOnlyForTheHeaderLine) {
  EXPECT_TRUE(HLSPlaylist::looksLikePlaylist("#EXTM3U\n"));
  EXPECT_TRUE(HLSPlaylist::looksLikePlaylist("\xEF\xBB\xBF#EXTM3U\r\n#EXT"));
  EXPECT_TRUE(HLSPlaylist::looksLikePlaylist("#EXTM3U"));
  // The header must be the whole first line. A longer word that merely begins with it does not
  // count, and neither does a leading blank.
  EXPECT_FALSE(HLSPlaylist::looksLikePlaylist("#EXTM3UX\n"));
  EXPECT_FALSE(HLSPlaylist::looksLikePlaylist(" #EXTM3U\n"));
  // The length is passed because the text begins with NUL bytes: 4 bytes and then 8 letters make
  // 12. The literal is split after \x18, as the "f" that follows is a hex digit and would be read
  // as part of the escape.
  EXPECT_FALSE(HLSPlaylist::looksLikePlaylist(std::string("\0\0\0\x18" "ftypisom", 12)));
}

}  // namespace
}  // namespace nuvrel
