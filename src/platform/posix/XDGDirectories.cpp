#include "platform/posix/XDGDirectories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace nuvrel {
namespace XDGDirectories {
namespace {

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                     entry->pw_dir[0] != '\0') {
    return entry->pw_dir;
  }
  return "/tmp";
}

}  // namespace

std::string dataHome() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') return data;
  return homeDirectory() + "/.local/share";
}

}  // namespace XDGDirectories
}  // namespace nuvrel
