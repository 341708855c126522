// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/posix/XDGDirectories.h"
#include "platform/sqlite/SQLitePhotoLibrary.h"
#include "support/TemporaryDirectory.h"

namespace nuvrel {
namespace {

// Sets (or, for nullptr, unsets) an environment variable for the life of the object.
class ScopedVariable {
 public:
  // The old value is copied into a string before the variable is changed, because setenv or
  // unsetenv may invalidate the pointer getenv returned. The name is kept only as a pointer, so it
  // must outlive the object; the tests pass literals.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    // An empty optional means the variable was unset before, which is different from set but
    // empty, so it is unset again rather than restored as "".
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
  // The columns run in falling priority: option, library variable, data home, home. An empty
  // string counts as not given at each of the first three levels, and a relative data home is
  // passed over for the one under HOME. Only the last two levels get "nuvrel/PhotoLibrary"
  // appended; an option or library variable is taken as it stands.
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
    // The three objects live for one iteration, so each case starts from the environment the test
    // began with and a nullptr case really sees the variable unset.
    ScopedVariable library("NUVREL_PHOTO_LIBRARY", c.library);
    ScopedVariable dataHome("XDG_DATA_HOME", c.dataHome);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(SQLitePhotoLibrary::defaultFolder(c.option), c.expected);
  }
}

TEST(DefaultFolderTest, VideosFolderOptionThenGivenLibraryThenUserVideos) {
  TemporaryDirectory temp("nuvrel-videos");
  const std::string config = (temp.path() / "config").string();
  std::filesystem::create_directories(config);
  {
    // The inner scope closes the stream, so the text is on disk before a case reads it. The music
    // line comes first to show that the key is matched, not the position. With HOME set to
    // /home/u, "$HOME/Films" becomes /home/u/Films.
    std::ofstream dirs(config + "/user-dirs.dirs");
    dirs << "# written by the desktop\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"$HOME/Films\"\n";
  }
  struct Case {
    std::optional<std::string> library;
    std::optional<std::string> videos;
    const char* libraryVariable;
    const char* configHome;
    std::string expected;
  };
  const Case cases[] = {
      {"/opt/lib", "/media/v", nullptr, nullptr, "/media/v"},
      {"/opt/lib", std::nullopt, nullptr, nullptr, "/opt/lib/Videos"},
      {std::nullopt, std::nullopt, "/env/lib", nullptr, "/env/lib/Videos"},
      {std::nullopt, std::string(), nullptr, config.c_str(), "/home/u/Films"},
      {std::nullopt, std::nullopt, nullptr, (temp.path() / "none").c_str(), "/home/u/Videos"},
  };
  for (const auto& c : cases) {
    ScopedVariable library("NUVREL_PHOTO_LIBRARY", c.libraryVariable);
    ScopedVariable configHome("XDG_CONFIG_HOME", c.configHome);
    ScopedVariable home("HOME", "/home/u");
    EXPECT_EQ(SQLitePhotoLibrary::defaultVideosFolder(c.library, c.videos), c.expected);
  }
  // Without XDG_CONFIG_HOME the file is looked for in ~/.config.
  std::filesystem::create_directories(temp.path() / "home/.config");
  // The same file now gives another answer, since $HOME in it is expanded from the HOME in force
  // at the call: the temporary home's Films, not /home/u/Films.
  std::filesystem::copy_file(config + "/user-dirs.dirs", temp.path() / "home/.config/user-dirs.dirs");
  ScopedVariable library("NUVREL_PHOTO_LIBRARY", nullptr);
  ScopedVariable configHome("XDG_CONFIG_HOME", nullptr);
  ScopedVariable home("HOME", (temp.path() / "home").c_str());
  EXPECT_EQ(XDGDirectories::videosDirectory(), (temp.path() / "home/Films").string());
}

TEST(DefaultFolderTest, UserDirsLinesAreReadAsTheDesktopReadsThem) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // An empty expected string means that no folder was found. Spaces around the key, the equals
  // sign and the quoted value are allowed, and a trailing slash is dropped. The value must be
  // quoted, and be absolute or start with $HOME as a whole name, so "$HOMEWORK/x" is refused. Of
  // two valid lines the last wins.
  const Case cases[] = {
      {"XDG_VIDEOS_DIR=\"$HOME/Videos\"", "/home/u/Videos"},
      {"  XDG_VIDEOS_DIR = \"$HOME/My Films/\"  ", "/home/u/My Films"},
      {"XDG_VIDEOS_DIR=\"/srv/media/videos\"", "/srv/media/videos"},
      {"XDG_VIDEOS_DIR=\"$HOME/Say \\\"hi\\\"\"", "/home/u/Say \"hi\""},
      {"XDG_VIDEOS_DIR=\"$HOME\"", "/home/u"},
      {"XDG_VIDEOS_DIR=\"relative/videos\"", ""},
      {"XDG_VIDEOS_DIR=\"$HOMEWORK/x\"", ""},
      {"XDG_VIDEOS_DIR=$HOME/unquoted", ""},
      {"# XDG_VIDEOS_DIR=\"$HOME/commented\"", ""},
      {"XDG_VIDEOS_DIRS=\"$HOME/other key\"", ""},
      {"XDG_VIDEOS_DIR=\"$HOME/first\"\nXDG_VIDEOS_DIR=\"$HOME/last\"", "/home/u/last"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XDGDirectories::userDirectory(c.text, "XDG_VIDEOS_DIR", "/home/u"), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace nuvrel
