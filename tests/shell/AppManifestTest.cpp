// SPDX-License-Identifier: MIT
#include "apps/shell/AppManifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

// The error text of parsing `text`, or "" when it parsed.
std::string errorOf(const std::string& text) {
  // Only std::runtime_error is turned into text; an exception of another type escapes and fails
  // the calling test.
  try {
    AppManifest::parse(text, "/apps/clips/nuvrel-app.json");
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

TEST(AppManifestTest, ReadsEveryField) {
  AppManifest manifest = AppManifest::parse(R"({"name": "Clip Saver", "bundleId": "org.example.clips",
      "window": {"width": 1024, "height": 640},
      "allowedOrigins": ["http://127.0.0.1:5173", "HTTP://LOCALHOST:80", "https://[::1]:8443/"]})",
                                            "nuvrel-app.json");
  EXPECT_EQ(manifest.name, "Clip Saver");
  // The fields are compared with plain values here, while the empty manifest below tests the same
  // fields for presence.
  EXPECT_EQ(manifest.bundleId, "org.example.clips");
  EXPECT_EQ(manifest.windowWidth, 1024);
  EXPECT_EQ(manifest.windowHeight, 640);
  // Normalized as a page's origin reads: lower case, no default port, no trailing slash.
  EXPECT_EQ(manifest.allowedOrigins,
            (std::vector<std::string>{"http://127.0.0.1:5173", "http://localhost", "https://[::1]:8443"}));

  // An empty object is valid because every field may be left out. The caller can then tell a
  // missing field from a given one, and a missing origin list reads as an empty one.
  AppManifest empty = AppManifest::parse("{}", "nuvrel-app.json");
  EXPECT_FALSE(empty.name || empty.bundleId || empty.windowWidth || empty.windowHeight);
  EXPECT_TRUE(empty.allowedOrigins.empty());
}

// Each case compares the whole message, so changing the wording, the field path or the list of
// known fields in the parser means changing it here too.
TEST(AppManifestTest, AWrongFileNamesTheFileAndTheField) {
  const std::string file = "/apps/clips/nuvrel-app.json: ";
  // Columns count from 1: the opening brace is column 1, the comma column 13, and the brace that
  // cannot follow it column 14.
  EXPECT_EQ(errorOf("{\"name\": \"x\",}"), file + "not valid JSON at line 1, column 14");
  EXPECT_EQ(errorOf("{\n  \"name\": \"x\"\n  \"bundleId\": \"y\"\n}"), file + "not valid JSON at line 3, column 12");
  EXPECT_EQ(errorOf(""), file + "not valid JSON at line 1, column 1");
  EXPECT_EQ(errorOf("[]"), file + "must hold one JSON object, {...}");
  EXPECT_EQ(errorOf(R"({"name": 7})"), file + "\"name\" must be a non-empty string, not 7");
  EXPECT_EQ(errorOf(R"({"name": ""})"), file + "\"name\" must be a non-empty string, not \"\"");
  EXPECT_EQ(errorOf(R"({"bundleId": "org/example"})"),
            file + "\"bundleId\" cannot name a folder: give one without \"/\", e.g. org.example.app");
  // Two dots hold no slash but would still lead to the parent folder, so they get the same refusal
  // as a name with a slash.
  EXPECT_EQ(errorOf(R"({"bundleId": ".."})"),
            file + "\"bundleId\" cannot name a folder: give one without \"/\", e.g. org.example.app");
  EXPECT_EQ(errorOf(R"({"window": [800, 600]})"),
            file + "\"window\" must be an object, {\"width\": ..., \"height\": ...}");
  // The offending value is quoted as JSON, so the string "800" keeps its quotes and can be told
  // from the number 800.
  EXPECT_EQ(errorOf(R"({"window": {"width": "800"}})"),
            file + "\"window.width\" must be a whole number of pixels from 100 to 16384, not \"800\"");
  // 99 is one below the lowest size taken, while 600.5 in the next case lies inside the range and
  // fails only for not being whole.
  EXPECT_EQ(errorOf(R"({"window": {"height": 99}})"),
            file + "\"window.height\" must be a whole number of pixels from 100 to 16384, not 99");
  EXPECT_EQ(errorOf(R"({"window": {"height": 600.5}})"),
            file + "\"window.height\" must be a whole number of pixels from 100 to 16384, not 600.5");
  // A misspelled field is an error instead of being skipped, and inside an object the message
  // gives the dotted path and that object's own fields.
  EXPECT_EQ(errorOf(R"({"window": {"widht": 800}})"),
            file + "\"window.widht\" is not a field of nuvrel-app.json here (known: width, height)");
  EXPECT_EQ(errorOf(R"({"title": "x"})"),
            file + "\"title\" is not a field of nuvrel-app.json (known: name, bundleId, window, allowedOrigins)");
  EXPECT_EQ(errorOf(R"({"allowedOrigins": "http://127.0.0.1:5173"})"),
            file + "\"allowedOrigins\" must be an array of origins, [\"http://127.0.0.1:5173\"]");
  // Array positions count from 0, so [1] points at the second origin; the first one is valid and
  // does not hide the error after it.
  EXPECT_EQ(errorOf(R"({"allowedOrigins": ["http://127.0.0.1:5173", "http://127.0.0.1:5173/app"]})"),
            file + "\"allowedOrigins[1]\" is no origin: give scheme://host or scheme://host:port without a path, "
                   "not \"http://127.0.0.1:5173/app\"");
  EXPECT_EQ(errorOf(R"({"allowedOrigins": [5173]})"), file + "\"allowedOrigins[0]\" must be a non-empty string, not 5173");
  // A field name cannot break the error's line.
  EXPECT_EQ(errorOf("{\"a\\nb\": 1}"),
            file + "\"a\\nb\" is not a field of nuvrel-app.json (known: name, bundleId, window, allowedOrigins)");
}

TEST(AppManifestTest, LoadsFromTheAppFolder) {
  // mkdtemp writes the folder's final name over the X characters, so the pattern has to be a
  // writable array, not a pointer to a literal.
  char pattern[] = "/tmp/nuvrel-manifest-XXXXXX";
  fs::path folder = mkdtemp(pattern);
  EXPECT_FALSE(AppManifest::load(folder)) << "no file, no manifest";
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before load reads it.
  std::ofstream(folder / "nuvrel-app.json") << R"({"name": "Clips"})";
  auto manifest = AppManifest::load(folder);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->name, "Clips");
  std::ofstream(folder / "nuvrel-app.json", std::ios::trunc) << R"({"name": "Clips", "window": {"width": 5}})";
  try {
    AppManifest::load(folder);
    // Reached only when load does not throw; without it, a bad file that was accepted would pass
    // the test unnoticed.
    ADD_FAILURE() << "a bad file was taken";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), (folder / "nuvrel-app.json").string() +
                                             ": \"window.width\" must be a whole number of pixels from 100 to 16384, "
                                             "not 5");
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace nuvrel
