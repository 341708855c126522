#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hosts/HostPlatform.h"

namespace nuvrel {

// The command line of nuvrel-shell.
struct ShellOptions {
  std::string appDirectory;
  std::string startPath = "index.html";  // inside the app; may carry a query
  std::string bundleId = "org.nuvrel.shell";
  std::string libraryDirectory;  // empty: the platform's default
  std::string videosDirectory;   // empty: the library's own
  std::string dataDirectory;     // empty: the platform's default
  PhotosAccess photosAccess = PhotosAccess::ask;
  size_t maxTransfers = 0;  // 0: the platform's default

  // Test hooks, driven through the page title (see ShellTestHooks).
  std::optional<std::string> testResultFile;
  std::optional<std::string> testSnapshotFile;
  std::optional<std::string> testScriptFile;

  bool help = false;

  // The arguments after the program name. Throws std::invalid_argument with a message for people.
  static ShellOptions parse(const std::vector<std::string>& arguments);
  static const char* usage();
};

}  // namespace nuvrel
