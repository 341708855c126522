// SPDX-License-Identifier: MIT
#include "apps/shell/ShellOptions.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "apps/shell/ShellArguments.h"

namespace nuvrel {

// Turns the command line of the shell into a ShellOptions value, and supplies the help text and
// the default data folder. parse() lets ShellArguments split the arguments by a grammar, then
// checks the values that have a limited form and copies the rest. An option that is not given
// leaves its field at the default. Bad input ends in std::invalid_argument with a message for the
// user. A start URL is checked here only for its shape.
const char* ShellOptions::usage() {
  return "Usage: nuvrel-shell APP_DIR [options]\n"
         "\n"
         "Runs the web app in APP_DIR (its index.html) in a window, with the Nuvrel plugin behind\n"
         "its scripts. The app is served as nuvrel-app://app/, the one origin whose pages get\n"
         "window.Nuvrel (with --dev, also those of its nuvrel-app.json's allowedOrigins).\n"
         "APP_DIR/nuvrel-app.json, when there is one, may give the app's name, bundleId, window\n"
         "size and allowedOrigins.\n"
         "\n"
         "Options:\n"
         "  --bundle-id ID        the app's bundle id (default: nuvrel-app.json's bundleId, else\n"
         "                        org.nuvrel.shell)\n"
         "  --data-dir DIR        the app's data folder; documents in DIR/Documents, web storage in\n"
         "                        DIR/WebKit (default $XDG_DATA_HOME/<bundle id>)\n"
         "  --library DIR         the photo library (default $NUVREL_PHOTO_LIBRARY, else\n"
         "                        $XDG_DATA_HOME/nuvrel/PhotoLibrary)\n"
         "  --videos-dir DIR      where the library files its videos (default: the one it stores)\n"
         "  --photos-access A     the answer to a photo permission request: authorized, denied,\n"
         "                        restricted, limited or ask (default: ask in a dialog)\n"
         "  --retries N           further attempts at a transfer that fails for a while (a lost\n"
         "                        connection, HTTP 503, ...), going on from the bytes already there\n"
         "                        (default 3; 0: the first failure ends the download)\n"
         "  --start PATH|URL      the page to open, inside the app (default index.html); may carry\n"
         "                        a query, e.g. 'index.html?url=...'. With --dev, a URL of an\n"
         "                        allowed origin, such as a dev server's http://127.0.0.1:5173/\n"
         "  --dev                 for developing the app: the web inspector (Ctrl+Shift+I, or the\n"
         "                        context menu), the page's console messages and uncaught errors on\n"
         "                        standard error, Ctrl+R or F5 reloads, and the allowedOrigins of\n"
         "                        nuvrel-app.json\n"
         "  --max-transfers N     the most downloads on the wire at once, 1 to 1000 (default 32)\n"
         "  --log FILE            the plugin's log lines go to the end of FILE (made when missing)\n"
         "                        instead of standard output\n"
         "  --quiet               the plugin's log lines go nowhere\n"
         "  --help                this text\n";
}

bool ShellOptions::isURL(const std::string& start) {
  size_t end = start.find("://");
  if (end == std::string::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(start[0]))) return false;
  // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
  // for bytes outside ASCII.
  for (size_t i = 1; i < end; ++i) {
    char c = start[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Looks for the base folder in a fixed order: XDG_DATA_HOME if absolute, then HOME, then the
// user's passwd entry, and last /tmp. With HOME=/home/me and no XDG_DATA_HOME, `org.nuvrel.shell`
// gives /home/me/.local/share/org.nuvrel.shell. The path is only worked out as text; no folder is
// made.
std::string ShellOptions::defaultDataDirectory(const std::string& bundleId) {
  std::string dataHome;
  // A relative XDG_DATA_HOME is ignored, as the XDG specification asks; it would otherwise depend
  // on the current directory.
  if (const char* value = std::getenv("XDG_DATA_HOME"); value != nullptr && value[0] == '/') {
    dataHome = value;
  } else {
    std::string home;
    if (const char* variable = std::getenv("HOME"); variable != nullptr && variable[0] != '\0') {
      home = variable;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                              entry->pw_dir[0] != '\0') {
      home = entry->pw_dir;
    } else {
      home = "/tmp";
    }
    dataHome = home + "/.local/share";
  }
  return (std::filesystem::path(dataHome) / bundleId).lexically_normal().string();
}

namespace {

// Guards the number conversions below: the limit on length keeps std::stoi and std::stoul from
// overflowing, and the check of digits keeps out the signs, spaces and trailing text they would
// accept.
bool allDigits(const std::string& text, size_t most) {
  return !text.empty() && text.size() <= most &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string photosAccessOption(const std::string& text) {
  for (const char* word : {"authorized", "denied", "restricted", "limited", "ask"}) {
    if (text == word) return text;
  }
  throw std::invalid_argument("--photos-access takes authorized, denied, restricted, limited or ask, not \"" + text +
                              "\"");
}

int retriesOption(const std::string& text) {
  // -1 marks text that is not a number, so that it fails the same range check and gets the same
  // message. At most three digits are read, so `0005` is refused although its value is 5.
  int value = allDigits(text, 3) ? std::stoi(text) : -1;
  if (value < 0 || value > ShellOptions::kMostRetries) {
    throw std::invalid_argument("--retries takes a whole number from 0 to " +
                                std::to_string(ShellOptions::kMostRetries) + ", not \"" + text + "\"");
  }
  return value;
}

unsigned int maxTransfersOption(const std::string& text) {
  // Here 0 can mark bad text, since it lies below the allowed range itself. Nine digits fit even a
  // 32-bit unsigned long.
  unsigned long value = allDigits(text, 9) ? std::stoul(text) : 0;
  if (value < 1 || value > ShellOptions::kMostMaxTransfers) {
    throw std::invalid_argument("--max-transfers takes a number from 1 to " +
                                std::to_string(ShellOptions::kMostMaxTransfers) + ", not \"" + text + "\"");
  }
  return static_cast<unsigned int>(value);
}

}  // namespace

ShellOptions ShellOptions::parse(const std::vector<std::string>& arguments) {
  ShellArguments::Grammar grammar;
  // Every name read through value() or flag() below has to be listed here, or the parser rejects
  // it as unknown. The three `test-` options are accepted but not listed in usage().
  grammar.valued = {"bundle-id",   "data-dir",   "library",          "photos-access",      "retries",
                    "start",       "videos-dir", "test-result-file", "test-snapshot-file", "test-script",
                    "max-transfers", "log"};
  grammar.flags = {"help", "dev", "quiet"};
  ShellArguments parsed(arguments, grammar);

  ShellOptions options;
  // Help comes before the check for APP_DIR, so `nuvrel-shell --help` works alone. The arguments
  // are already split by then, so an unknown option beside `--help` still throws.
  if (parsed.flag("help")) {
    options.help = true;
    return options;
  }
  if (parsed.positionals().size() != 1) throw std::invalid_argument("give one APP_DIR, the folder of the web app");
  options.appDirectory = parsed.positionals().front();

  if (auto value = parsed.value("bundle-id")) options.bundleId = *value;
  if (auto value = parsed.value("data-dir")) options.dataDirectory = *value;
  if (auto value = parsed.value("library")) options.libraryDirectory = *value;
  if (auto value = parsed.value("videos-dir")) options.videosDirectory = *value;
  if (auto value = parsed.value("photos-access")) {
    options.photosAccess = photosAccessOption(*value);
  }
  if (auto value = parsed.value("retries")) options.retries = retriesOption(*value);
  if (auto value = parsed.value("max-transfers")) options.maxTransfers = maxTransfersOption(*value);
  if (auto value = parsed.value("start")) {
    // A URL is checked against the allowed origins once nuvrel-app.json is read.
    if (value->empty() || (value->front() == '/' && !isURL(*value))) {
      throw std::invalid_argument("--start takes a page inside the app, e.g. index.html, or with --dev a URL, not \"" +
                                  *value + "\"");
    }
    options.startPath = *value;
  }
  options.dev = parsed.flag("dev");
  // Kept as an optional, so that no `--log` at all differs from `--log=` with an empty name, which
  // is refused below.
  options.logFile = parsed.value("log");
  options.quiet = parsed.flag("quiet");
  if (options.logFile && options.quiet) throw std::invalid_argument("give --log FILE or --quiet, not both");
  if (options.logFile && options.logFile->empty()) throw std::invalid_argument("--log takes a file name");
  options.testResultFile = parsed.value("test-result-file");
  options.testSnapshotFile = parsed.value("test-snapshot-file");
  options.testScriptFile = parsed.value("test-script");
  return options;
}

}  // namespace nuvrel
