/*
 * Turns the shell's arguments into a ShellOptions value and holds the help text. The raw arguments
 * go through CommandArguments with a grammar of valued options and flags; only options that were
 * given are then copied over, so the struct's initial values stand for the rest. A wrong number of
 * positionals or an unsuitable start page ends in std::invalid_argument.
 */
#include "hosts/shell/ShellOptions.h"

#include <stdexcept>

#include "hosts/CommandArguments.h"

namespace nuvrel {

// The test- options that parse accepts are not listed here. Defaults in this text are written out
// by hand, so a changed default in the struct must be changed here too.
const char* ShellOptions::usage() {
  return "Usage: nuvrel-shell APP_DIR [options]\n"
         "\n"
         "Runs the web app in APP_DIR (its index.html) in a window, with the Nuvrel plugin behind\n"
         "its scripts. The app is served as nuvrel-app://app/ and nothing else is.\n"
         "\n"
         "Options:\n"
         "  --bundle-id ID        the app's bundle id (default org.nuvrel.shell)\n"
         "  --data-dir DIR        the app's data folder; documents in DIR/Documents, web storage in\n"
         "                        DIR/WebKit (default $XDG_DATA_HOME/<bundle id>)\n"
         "  --library DIR         the photo library (default $NUVREL_PHOTO_LIBRARY, else\n"
         "                        $XDG_DATA_HOME/nuvrel/PhotoLibrary)\n"
         "  --videos-dir DIR      where the library files its videos (default: the one it stores)\n"
         "  --photos-access A     the answer to a photo permission request: authorized, denied,\n"
         "                        restricted, limited or ask (default: ask in a dialog)\n"
         "  --start PATH          the page to open, inside the app (default index.html); may carry\n"
         "                        a query, e.g. 'index.html?url=...'\n"
         "  --max-transfers N     the most downloads on the wire at once, 1 to 1000 (default 32)\n"
         "  --help                this text\n";
}

ShellOptions ShellOptions::parse(const std::vector<std::string>& arguments) {
  CommandArguments::Grammar grammar;
  grammar.valued = {"bundle-id",        "data-dir",           "library",    "photos-access", "start",    "videos-dir",
                    "test-result-file", "test-snapshot-file", "test-script", "max-transfers"};
  grammar.flags = {"help"};
  CommandArguments parsed(arguments, grammar);

  ShellOptions options;
  // Checked before the positionals, so --help works without an APP_DIR; the other fields keep
  // their defaults.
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
    options.photosAccess = HostPlatform::photosAccessOption(*value);
  }
  if (auto value = parsed.value("max-transfers")) options.maxTransfers = HostPlatform::maxTransfersOption(*value);
  if (auto value = parsed.value("start")) {
    // The search for "://" covers the query as well, so a full URL carried there has to be
    // percent-encoded: index.html?a=b passes, /index.html and an empty value throw.
    if (value->empty() || value->front() == '/' || value->find("://") != std::string::npos) {
      throw std::invalid_argument("--start takes a page inside the app, e.g. index.html, not \"" + *value + "\"");
    }
    options.startPath = *value;
  }
  // Copied as optionals, so a hook that was not asked for stays nullopt.
  options.testResultFile = parsed.value("test-result-file");
  options.testSnapshotFile = parsed.value("test-snapshot-file");
  options.testScriptFile = parsed.value("test-script");
  return options;
}

}  // namespace nuvrel
