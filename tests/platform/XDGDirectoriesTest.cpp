// SPDX-License-Identifier: MIT
#include "platform/posix/XDGDirectories.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace nuvrel {
namespace {

// Sets (or, given nothing, unsets) an environment variable for a scope.
class ScopedVariable {
 public:
  // The destructor puts back what was there before, so scopes for the same variable must nest.
  // Instances on the stack do so, because they are destroyed in reverse order.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change because `setenv` may invalidate the pointer that
    // `getenv` gave. A variable that was unset leaves `old_` without a value, which differs from
    // one that was set but empty.
    if (const char* old = ::getenv(name)) old_ = old;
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

 private:
  // Only the pointer is kept, so the name must outlive the scope; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(XDGDirectoriesTest, TheDataHomeIsAnAbsoluteXDGDataHomeElseUnderTheHome) {
  struct Case {
    std::optional<std::string> dataHome;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/data/share", "/home/u", "/data/share"},
      {"relative/share", "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataHome.value_or("(unset)"));
    // Both scopes end with the pass, so no row sees the values of the row before.
    ScopedVariable data("XDG_DATA_HOME", c.dataHome);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(XDGDirectories::dataHome(), c.expected);
  }
  // Without HOME the user's entry in the password database gives the home.
  ScopedVariable data("XDG_DATA_HOME", std::nullopt);
  ScopedVariable home("HOME", std::nullopt);
  const std::string found = XDGDirectories::dataHome();
  EXPECT_EQ(found.rfind('/', 0), 0u);
  // "/.local/share" has 13 characters, so this compares exactly the tail of the path.
  EXPECT_EQ(found.substr(found.size() - 13), "/.local/share");
}

}  // namespace
}  // namespace nuvrel
