#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/sqlite/SQLitePhotoLibrary.h"

namespace nuvrel {
namespace {

// Sets (or, for nullptr, unsets) an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultFolderTest, OptionThenVariableThenDataHome) {
  struct Case {
    std::optional<std::string> option;
    const char* library;
    const char* dataHome;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/opt/lib", "/env/lib", "/data", "/home/u", "/opt/lib"},
      {std::nullopt, "/env/lib", "/data", "/home/u", "/env/lib"},
      {std::string(), "/env/lib", "/data", "/home/u", "/env/lib"},
      {std::nullopt, "", "/data", "/home/u", "/data/nuvrel/PhotoLibrary"},
      {std::nullopt, nullptr, "/data", "/home/u", "/data/nuvrel/PhotoLibrary"},
      {std::nullopt, nullptr, nullptr, "/home/u", "/home/u/.local/share/nuvrel/PhotoLibrary"},
      {std::nullopt, nullptr, "", "/home/u", "/home/u/.local/share/nuvrel/PhotoLibrary"},
      {std::nullopt, nullptr, "relative/data", "/home/u", "/home/u/.local/share/nuvrel/PhotoLibrary"},
  };
  for (const auto& c : cases) {
    ScopedVariable library("NUVREL_PHOTO_LIBRARY", c.library);
    ScopedVariable dataHome("XDG_DATA_HOME", c.dataHome);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(SQLitePhotoLibrary::defaultFolder(c.option), c.expected);
  }
}

}  // namespace
}  // namespace nuvrel
