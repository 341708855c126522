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

}  // namespace
}  // namespace nuvrel
