// SPDX-License-Identifier: MIT
// Opening libcurl by its soname: every function of the list found, and an error that says what
// is wrong when the library or one of its functions is missing.

#include <gtest/gtest.h>

#include "platform/curl/CurlLibrary.h"

namespace nuvrel {
namespace {

TEST(CurlLibraryTest, TheBuildsLibcurlHasEveryFunctionOfTheList) {
  Result<CurlLibrary> opened = CurlLibrary::open(CurlLibrary::kSoname);
  ASSERT_TRUE(opened.ok()) << opened.error()->localizedDescription;
  const CurlLibrary& table = opened.value();
#define NUVREL_EXPECT_FOUND(name) EXPECT_NE(table.name, nullptr) << "curl_" #name;
  NUVREL_CURL_FUNCTIONS(NUVREL_EXPECT_FOUND)
#undef NUVREL_EXPECT_FOUND
  // The functions are the library's own: the same text as through the process's table.
  EXPECT_STREQ(table.easy_strerror(CURLE_OK), curl().easy_strerror(CURLE_OK));
}

TEST(CurlLibraryTest, AMissingLibraryOrFunctionIsAnErrorThatNamesIt) {
  struct Case {
    const char* soname;
    int64_t code;
    const char* named;
  };
  const Case cases[] = {
      {"libnuvrel-no-such-library.so.0", CurlLibrary::kCannotOpen, "libnuvrel-no-such-library.so.0"},
      // A library that opens but is not libcurl: the first function of the list is missing.
      {"libc.so.6", CurlLibrary::kMissingFunction, "curl_global_init"},
  };
  for (const auto& c : cases) {
    Result<CurlLibrary> opened = CurlLibrary::open(c.soname);
    ASSERT_FALSE(opened.ok()) << c.soname;
    EXPECT_EQ(opened.error()->domain, CurlLibrary::kErrorDomain);
    EXPECT_EQ(opened.error()->code, c.code) << c.soname;
    EXPECT_NE(opened.error()->localizedDescription.find(c.named), std::string::npos)
        << opened.error()->localizedDescription;
  }
}

}  // namespace
}  // namespace nuvrel
