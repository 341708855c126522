// SPDX-License-Identifier: MIT
#include "platform/URL.h"

#include <gtest/gtest.h>

namespace nuvrel {
namespace {

TEST(URLTest, ParsesAbsoluteURLsIntoOneNormalForm) {
  struct Case {
    const char* text;
    const char* absolute;  // nullptr: not a URL
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v.mp4", "http://127.0.0.1:8080/v.mp4"},
      {"HTTP://127.0.0.1:8/a", "http://127.0.0.1:8/a"},
      {"https://user:secret@127.0.0.1/a?b=c#d", "https://user:secret@127.0.0.1/a?b=c#d"},
      {"ftp://127.0.0.1/x", "ftp://127.0.0.1/x"},
      {"", nullptr},
      {"not a url", nullptr},
      {"http://127.0.0.1/a b", nullptr},
      {"http://127.0.0.1/a\r\nX: y", nullptr},
      {"/just/a/path", nullptr},
      // A control character encoded in the host comes out of the parser raw.
      {"http://%7F%zz/v.mp4", nullptr},
      {"http://a%0Ab/v.mp4", nullptr},
      // A percent-encoded host is decoded after the host was normalised: the normal form is the
      // text that parses to itself, the address a transfer of it reaches.
      {"http://5%36/.Dt", "http://0.0.0.56/.Dt"},
      {"http://127.0.0.%31/v.mp4", "http://127.0.0.1/v.mp4"},
  };
  for (const auto& c : cases) {
    auto url = URL::fromString(c.text);
    if (c.absolute == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.text;
    } else {
      ASSERT_TRUE(url.has_value()) << c.text;
      EXPECT_EQ(url->absoluteString(), c.absolute);
    }
  }
}

TEST(URLTest, RedactsThePasswordOnly) {
  EXPECT_EQ(URL::fromString("http://user:secret@127.0.0.1/a")->redactedString(), "http://user@127.0.0.1/a");
  EXPECT_EQ(URL::fromString("http://127.0.0.1/a")->redactedString(), "http://127.0.0.1/a");
}

TEST(URLTest, FileURLsRoundTripTheirPath) {
  URL dir = URL::fileURL("/tmp/docs dir");
  EXPECT_EQ(dir.absoluteString(), "file:///tmp/docs%20dir");
  URL file = dir.appendingPathComponent("clip #1?.mp4");
  EXPECT_EQ(file.path(), "/tmp/docs dir/clip #1?.mp4");
  EXPECT_TRUE(file.isFileURL());
}

TEST(URLTest, OnlyHttpAndHttpsAreOfTheHTTPFamily) {
  for (const char* text : {"http://127.0.0.1/a", "HTTPS://127.0.0.1/a"}) EXPECT_TRUE(URL::fromString(text)->isHTTPFamily());
  for (const char* text : {"ftp://127.0.0.1/a", "file:///a", "httpx://127.0.0.1/a"}) {
    EXPECT_FALSE(URL::fromString(text)->isHTTPFamily()) << text;
  }
}

TEST(URLTest, ResolvesReferencesAgainstTheURL) {
  const URL base = *URL::fromString("https://127.0.0.1:8443/a/b.mp4?q=1");
  struct Case {
    const char* reference;
    const char* resolved;  // nullptr: no URL
  };
  const Case cases[] = {
      {"c.mp4", "https://127.0.0.1:8443/a/c.mp4"},
      {"/d/e.mp4", "https://127.0.0.1:8443/d/e.mp4"},
      {"//127.0.0.2/f", "https://127.0.0.2/f"},
      {"http://127.0.0.1:8/g", "http://127.0.0.1:8/g"},
      {"ftp://127.0.0.1/h", "ftp://127.0.0.1/h"},
      {"http://127.0.0.1/a b", nullptr},
      {"http://%7F/h", nullptr},
  };
  for (const auto& c : cases) {
    auto resolved = base.resolving(c.reference);
    if (c.resolved == nullptr) {
      EXPECT_FALSE(resolved.has_value()) << c.reference;
    } else {
      ASSERT_TRUE(resolved.has_value()) << c.reference;
      EXPECT_EQ(resolved->absoluteString(), c.resolved);
      EXPECT_EQ(*resolved, *URL::fromString(c.resolved));
    }
  }
  EXPECT_EQ(base.host(), "127.0.0.1");
  EXPECT_EQ(base.port(), 8443);
  EXPECT_EQ(URL::fromString("http://127.0.0.1/")->port(), 80);
}

TEST(URLTest, TheLastPathComponentAsWrittenAndDecoded) {
  struct Case {
    const char* text;
    const char* encoded;
    std::string decoded;
  };
  const Case cases[] = {
      {"http://127.0.0.1/a/My%20Clip.mp4?token=1#t", "My%20Clip.mp4", "My Clip.mp4"},
      {"http://127.0.0.1/a%2Fb.mp4", "a%2Fb.mp4", "a/b.mp4"},
      {"http://127.0.0.1/a%00b", "a%00b", std::string("a\0b", 3)},
      {"http://127.0.0.1/dir/", "", ""},
      {"http://127.0.0.1", "", ""},
  };
  for (const auto& c : cases) {
    const URL url = *URL::fromString(c.text);
    EXPECT_EQ(url.encodedLastPathComponent(), c.encoded) << c.text;
    EXPECT_EQ(url.lastPathComponent(), c.decoded) << c.text;
  }
}

}  // namespace
}  // namespace nuvrel
