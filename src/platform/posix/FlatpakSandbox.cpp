// SPDX-License-Identifier: MIT
#include "platform/posix/FlatpakSandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/posix/XDGDirectories.h"

namespace nuvrel {
namespace FlatpakSandbox {
namespace {

namespace fs = std::filesystem;

std::string absoluteVariable(const char* name, const std::string& fallback) {
  // An unset, empty or relative value gives the fallback.
  if (const char* value = std::getenv(name); value != nullptr && value[0] == '/') return value;
  return fallback;
}

// `path` relative to `base` when it is `base` or inside it ("" for `base` itself); nothing else.
bool inside(const fs::path& path, const fs::path& base, std::string& relative) {
  // The comparison is on the text of the paths: "." and ".." are folded, but symbolic links are
  // not followed. It goes part by part, so /home/u/Videos2 is not inside /home/u/Videos.
  const fs::path normalPath = path.lexically_normal();
  const fs::path normalBase = base.lexically_normal();
  auto left = normalPath.begin();
  for (auto right = normalBase.begin(); right != normalBase.end(); ++right, ++left) {
    if (right->empty()) continue;  // a trailing slash
    if (left == normalPath.end() || *left != *right) return false;
  }
  fs::path rest;
  for (; left != normalPath.end(); ++left) rest /= *left;
  relative = rest.string();
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  return true;
}

}  // namespace

bool inside() {
  const char* given = std::getenv(kInfoFileVariable);
  std::error_code error;
  // An empty variable counts as unset. The error_code form does not throw on a failed lookup,
  // which then reads as outside the sandbox.
  return fs::exists(given != nullptr && given[0] != '\0' ? given : kInfoFile, error);
}

std::string hostDataHome() {
  return absoluteVariable("HOST_XDG_DATA_HOME", XDGDirectories::homeDirectory() + "/.local/share");
}

std::string hostConfigHome() {
  return absoluteVariable("HOST_XDG_CONFIG_HOME", XDGDirectories::homeDirectory() + "/.config");
}

std::string permissionFor(const std::string& folder) {
  std::string relative;
  std::string place;
  // The Videos folder is tried first because it usually lies inside the home folder, which would
  // match too. With it at /home/u/Videos, the folder /home/u/Videos/Trips gives xdg-videos/Trips.
  if (inside(folder, XDGDirectories::videosDirectoryIn(hostConfigHome()), relative)) {
    place = relative.empty() ? "xdg-videos" : "xdg-videos/" + relative;
  } else if (inside(folder, hostDataHome(), relative) && !relative.empty()) {
    // The data home itself leaves `relative` empty and falls to the next test, giving
    // ~/.local/share when it is at its default place. The home folder itself falls through to its
    // absolute path.
    place = "xdg-data/" + relative;
  } else if (inside(folder, XDGDirectories::homeDirectory(), relative) && !relative.empty()) {
    place = "~/" + relative;
  } else {
    place = fs::path(folder).lexically_normal().string();
  }
  return "--filesystem=" + place + ":create";
}

bool reachable(const std::string& folder) {
  std::error_code error;
  fs::path existing = fs::path(folder).lexically_normal();
  while (!fs::exists(existing, error)) {
    // The root is its own parent, which ends the climb there; a relative path ends it when no
    // parent is left.
    if (!existing.has_parent_path() || existing.parent_path() == existing) return false;
    existing = existing.parent_path();
  }
  // Making an entry in a folder needs both write and search permission on it.
  return fs::is_directory(existing, error) && ::access(existing.c_str(), W_OK | X_OK) == 0;
}

}  // namespace FlatpakSandbox
}  // namespace nuvrel
