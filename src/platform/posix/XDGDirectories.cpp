// SPDX-License-Identifier: MIT
#include "platform/posix/XDGDirectories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/posix/FlatpakSandbox.h"

namespace nuvrel {
namespace XDGDirectories {
namespace {

std::string absoluteVariable(const char* name, const std::string& fallback) {
  if (const char* value = std::getenv(name); value != nullptr && value[0] == '/') return value;
  return fallback;
}

// "/home/u//" becomes "/home/u", while "/" alone is kept.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The quoted value of one line, backslash escapes taken as the shell takes them.
std::string unquoted(const std::string& text) {
  std::string value;
  // `text` starts after the opening quote, and reading stops at the next quote without a
  // backslash, so whatever follows on the line is left out. A value with no closing quote runs to
  // the end of the line.
  for (size_t i = 0; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    value += text[i];
  }
  return value;
}

}  // namespace

std::string homeDirectory() {
  // An empty $HOME counts as unset. Unlike the XDG variables, it is taken even when relative.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                     entry->pw_dir[0] != '\0') {
    return entry->pw_dir;
  }
  return "/tmp";
}

std::string dataHome() { return absoluteVariable("XDG_DATA_HOME", homeDirectory() + "/.local/share"); }

std::string configHome() { return absoluteVariable("XDG_CONFIG_HOME", homeDirectory() + "/.config"); }

std::string userDirectory(const std::string& fileText, const std::string& key, const std::string& home) {
  std::istringstream lines(fileText);
  std::string line, found;
  while (std::getline(lines, line)) {
    size_t at = line.find_first_not_of(" \t");
    // This matches only the start of the name. A longer one, such as XDG_VIDEOS_DIR_OLD, is turned
    // away below, where "_" stands in place of "=".
    if (at == std::string::npos || line[at] == '#' || line.compare(at, key.size(), key) != 0) continue;
    at = line.find_first_not_of(" \t", at + key.size());
    if (at == std::string::npos || line[at] != '=') continue;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line[at] != '"') continue;
    std::string value = unquoted(line.substr(at + 1));
    // "$HOME" has 5 characters, so the sixth must be a slash or absent. With home /home/u,
    // "$HOME/Films" gives /home/u/Films, while "$HOMES/Films" matches neither branch and leaves an
    // earlier value in place.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      found = home + value.substr(5);
    } else if (!value.empty() && value[0] == '/') {
      found = value;
    }
    // A later line wins, as when the shell sources the file.
  }
  // Trimming here lets videosDirectoryIn() compare the result with the home folder.
  return found.empty() ? found : withoutTrailingSlashes(found);
}

std::string videosDirectory() { return videosDirectoryIn(configHome()); }

std::string videosDirectoryIn(const std::string& configHome) {
  const std::string home = homeDirectory();
  std::ifstream file(configHome + "/user-dirs.dirs");
  // A file that cannot be opened leads to the default, as a missing entry does.
  if (file) {
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string videos = userDirectory(text, "XDG_VIDEOS_DIR", home);
    // Both sides are without trailing slashes, so an entry of "$HOME/" is also recognised as the
    // home folder.
    if (!videos.empty() && videos != withoutTrailingSlashes(home)) return videos;
  }
  return home + "/Videos";
}

// The sandbox test and the environment are read afresh on each call; nothing is cached here.
std::string sharedDataHome() { return FlatpakSandbox::inside() ? FlatpakSandbox::hostDataHome() : dataHome(); }

std::string sharedVideosDirectory() {
  // Only the folder holding user-dirs.dirs differs between the two cases: the parsing, the home
  // folder that replaces $HOME and the fallback to <home>/Videos are the same.
  return FlatpakSandbox::inside() ? videosDirectoryIn(FlatpakSandbox::hostConfigHome()) : videosDirectory();
}

}  // namespace XDGDirectories
}  // namespace nuvrel
