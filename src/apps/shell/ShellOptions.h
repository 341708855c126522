// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nuvrel {

// The command line of nuvrel-shell.
struct ShellOptions {
  static constexpr const char* kDefaultBundleId = "org.nuvrel.shell";

  std::string appDirectory;
  // A page inside the app, which may carry a query, or (with --dev) a URL of an allowed origin.
  std::string startPath = "index.html";
  // Nothing: nuvrel-app.json's, else kDefaultBundleId.
  std::optional<std::string> bundleId;
  std::string libraryDirectory;  // empty: the SDK's default
  std::string videosDirectory;   // empty: the library's own
  std::string dataDirectory;     // empty: the SDK's default
  // NuvrelHostOptions.photos_access: "authorized", "denied", "restricted", "limited" or "ask".
  std::string photosAccess = "ask";
  // Nothing: the SDK's default; 0: none.
  std::optional<int> retries;
  // The developer's app runner: the inspector, the console on standard error, reload keys, and
  // the dev-server origins of nuvrel-app.json.
  bool dev = false;
  unsigned int maxTransfers = 0;  // 0: the SDK's default
  // Where the plugin's log lines go: standard output (the default), the end of a file, or nowhere.
  std::optional<std::string> logFile;
  bool quiet = false;

  // Test hooks, driven through the page title (see ShellTestHooks).
  std::optional<std::string> testResultFile;
  std::optional<std::string> testSnapshotFile;
  std::optional<std::string> testScriptFile;

  bool help = false;

  // The arguments after the program name. Throws std::invalid_argument with a message for people.
  static ShellOptions parse(const std::vector<std::string>& arguments);
  static const char* usage();
  // Whether `start` is a URL (it begins with a scheme and "://") rather than a page inside the app.
  static bool isURL(const std::string& start);
  // The data folder the SDK gives `bundleId` when no --data-dir is given: $XDG_DATA_HOME/<bundle
  // id> ($XDG_DATA_HOME when it is an absolute path, else ~/.local/share).
  static std::string defaultDataDirectory(const std::string& bundleId);

  // The accepted ranges of --retries and --max-transfers: those of NuvrelHostOptions.
  static constexpr int kMostRetries = 100;
  static constexpr unsigned int kMostMaxTransfers = 1000;
};

}  // namespace nuvrel
