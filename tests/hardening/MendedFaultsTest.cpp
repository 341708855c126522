// Regression tests of faults that the hardening tests and the fuzz targets found, each at the
// depth where it was mended.

#include <gtest/gtest.h>

#include <string>

#include "platform/URL.h"

namespace nuvrel {
namespace {

// A file name may hold a line break or a tab; its file URL must still give the path back, or
// the finished download is moved to no path at all and fails.
TEST(MendedFaultsTest, FileURLsOfNamesWithControlCharactersGiveTheirPathBack) {
  for (const std::string name : {"a\nb.mp4", "tab\there.mp4", "cr\r.mp4", "\x1b[31mred.mp4", "x\n{\"type\":\"call\"}"}) {
    URL file = URL::fileURL("/tmp/Documents").appendingPathComponent(name);
    EXPECT_EQ(file.path(), "/tmp/Documents/" + name);
    EXPECT_EQ(URL::fileURL("/tmp/Documents/" + name).path(), "/tmp/Documents/" + name);
  }
  // A NUL can be in no path: no path is given rather than a shorter one.
  auto withNul = URL::fromString("file:///tmp/Documents/a%00.mp4");
  ASSERT_TRUE(withNul);
  EXPECT_EQ(withNul->path(), "");
}

}  // namespace
}  // namespace nuvrel
