// SPDX-License-Identifier: MIT
// nuvrel-shell reads text, origins and folder names with code of its own (it links none of the
// runtime), by the rules of the SDK it hands them to. These tests hold the two to the same answers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "apps/shell/OriginList.h"
#include "apps/shell/ShellOptions.h"
#include "apps/shell/ShellText.h"
#include "platform/FileName.h"
#include "platform/Log.h"
#include "sdk/runtime/HostPlatform.h"
#include "sdk/webkit/AllowedOrigins.h"

namespace nuvrel {
namespace {

TEST(ShellRulesTest, EscapesTextAsTheLogDoes) {
  const std::vector<std::string> texts = {
      "",
      "plain text, a backslash \\x41 and \xc3\xa9t\xc3\xa9",
      "line\nbreak\rreturn\ttab",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0",                      // C1 controls, then no-break space
      "\xe2\x80\xae\xe2\x81\xa6\xd8\x9c\xe2\x80\xa8\xe2\x80\x8e",  // steering characters
      "\xff\xfe",                                              // not UTF-8
      "\xc0\x80 \xe0\x80\xaf",                                 // overlong forms
      "\xed\xa0\x80",                                          // a surrogate
      "\xe2\x82",                                              // cut short at the end
      "\xe2\x82x",                                             // cut short before another
      "\xf0\x9f\x8e\xac \xf4\x8f\xbf\xbf \xef\xbf\xbf",        // four bytes, U+10FFFF, U+FFFF
      "\xf4\x90\x80\x80 \xf5\x80\x80\x80",                     // past U+10FFFF
  };
  for (const auto& text : texts) {
    EXPECT_EQ(ShellText::escaped(text), escapeControlCharacters(text)) << testing::PrintToString(text);
  }
}

TEST(ShellRulesTest, NamesAFolderAsTheSDKDoes) {
  const std::vector<std::string> names = {"org.example.app", "", ".", "..", "...", "a/b", "/", std::string("a\0b", 3),
                                         " ", "-x", "caf\xc3\xa9"};
  for (const auto& name : names) {
    EXPECT_EQ(ShellText::namesFolder(name), isStorableFileName(name)) << testing::PrintToString(name);
  }
}

TEST(ShellRulesTest, ReadsOriginsAsTheAllowListDoes) {
  const std::vector<std::string> texts = {
      "http://127.0.0.1:5173", "HTTP://LOCALHOST:80", "https://example.org:443/", "https://[::1]:8443",
      "http://[::1]", "ws://h:80", "wss://h:443", "nuvrel-app://app", "http://h/path", "http://h/?q",
      "http://h/#f", "http://user@h", "http://", "no origin", "file:///tmp/x", "about:blank", "data:text/plain,x",
      "http://h:99999", "",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(OriginList::normalize(text), AllowedOrigins::normalize(text)) << text;
    EXPECT_EQ(OriginList::originOf(text.c_str()), AllowedOrigins::originOf(text.c_str())) << text;
  }
  EXPECT_EQ(OriginList::originOf(nullptr), std::nullopt);

  OriginList shell;
  AllowedOrigins sdk;
  for (const char* origin : {"http://127.0.0.1:5173", "nuvrel-app://app"}) {
    shell.add(origin);
    sdk.add(origin);
  }
  for (const char* uri : {"http://127.0.0.1:5173/index.html?x#y", "HTTP://127.0.0.1:5173", "http://127.0.0.1:5174/",
                          "nuvrel-app://app/index.html", "nuvrel-app://other/", "about:blank"}) {
    EXPECT_EQ(shell.allows(uri), sdk.allows(uri)) << uri;
  }
}

// Sets an environment variable for the test's length, or removes it (nothing).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The shell names the web view's data folder itself (the view is made before Nuvrel is attached
// to it): it must be the folder the SDK makes for the same bundle id.
TEST(ShellRulesTest, DefaultDataFolderIsTheSDKs) {
  struct Case {
    std::optional<std::string> dataHome;
    std::optional<std::string> home;
  };
  const std::vector<Case> cases = {
      {"/data/home", "/home/someone"}, {"/data/home/", "/home/someone"}, {"relative/data", "/home/someone"},
      {"", "/home/someone"},           {std::nullopt, "/home/someone/"}, {std::nullopt, std::nullopt},
      {std::nullopt, ""},
  };
  for (const auto& [dataHome, home] : cases) {
    ScopedVariable data("XDG_DATA_HOME", dataHome);
    ScopedVariable user("HOME", home);
    EXPECT_EQ(ShellOptions::defaultDataDirectory("org.example.app"), HostPlatform::defaultDataDir("org.example.app"))
        << "XDG_DATA_HOME " << dataHome.value_or("(unset)") << ", HOME " << home.value_or("(unset)");
  }
}

}  // namespace
}  // namespace nuvrel
