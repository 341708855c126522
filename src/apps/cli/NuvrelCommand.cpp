// SPDX-License-Identifier: MIT
#include "apps/cli/NuvrelCommand.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "sdk/runtime/CommandArguments.h"
#include "apps/cli/LibraryCommand.h"
#include "apps/cli/SaveCommand.h"
#include "platform/Log.h"

namespace nuvrel {

// Turns the words of the command line into one command and its exit status. run() takes the first
// word as the command, handles the version and general help itself, and passes the remaining words
// to the matching method of SaveCommand or LibraryCommand. Those report failure by throwing, and
// run() alone turns exceptions into messages and statuses: 2 for wrong usage, 1 for other
// failures. help() finds the text of a single command through usageOf(), whose names have to match
// those that run() accepts.
const char* NuvrelCommand::usage() {
  return "Usage: nuvrel COMMAND [options]\n"
         "\n"
         "Downloads videos into albums of the photo library, and shows what the library holds.\n"
         "\n"
         "Commands:\n"
         "  save URL... --album TITLE [--filename NAME]   download videos into an album\n"
         "  resume [--bundle-id ID]                       take back the downloads a run left unfinished\n"
         "  albums [--json]                               list the albums\n"
         "  assets [--album TITLE] [--json]               list the videos\n"
         "  permission BUNDLE_ID [STATUS]                 show or set an app's photo permission\n"
         "  check [--repair]                              check the library and its files\n"
         "  open ALBUM                                    open an album's folder on the desktop\n"
         "\n"
         "  help COMMAND                                  the help of a command\n"
         "\n"
         "Every command takes --library DIR (default $NUVREL_PHOTO_LIBRARY, else\n"
         "$XDG_DATA_HOME/nuvrel/PhotoLibrary) and --help. nuvrel --version shows the version.\n";
}

const char* NuvrelCommand::version() { return NUVREL_VERSION_TEXT; }

// Returns null for a name it does not know, which help() reports as an error. "help" is not among
// the names, so "nuvrel help help" is refused as an unknown command.
const char* NuvrelCommand::usageOf(const std::string& command) {
  if (command == "save") return SaveCommand::usage();
  if (command == "resume") return SaveCommand::resumeUsage();
  if (command == "albums") return LibraryCommand::albumsUsage();
  if (command == "assets") return LibraryCommand::assetsUsage();
  if (command == "permission") return LibraryCommand::permissionUsage();
  if (command == "check") return LibraryCommand::checkUsage();
  if (command == "open") return LibraryCommand::openUsage();
  return nullptr;
}

int NuvrelCommand::help(const std::vector<std::string>& arguments) {
  // Like every command, it takes --library and --help (and has nothing to do with them).
  CommandArguments parsed(arguments, {{"library"}, {"help"}});
  const auto& words = parsed.positionals();
  // --help wins over a named command: "nuvrel help save --help" prints the general text.
  if (words.empty() || parsed.flag("help")) {
    std::fputs(usage(), stdout);
    return 0;
  }
  if (words.size() > 1) throw std::invalid_argument("give one command");
  const char* text = usageOf(words.front());
  if (!text) throw std::invalid_argument("unknown command \"" + words.front() + "\"");
  std::fputs(text, stdout);
  return 0;
}

int NuvrelCommand::run(const std::vector<std::string>& arguments) {
  // A bare "nuvrel" is wrong usage, so the text goes to standard error with status 2, unlike the
  // --help that was asked for.
  if (arguments.empty()) {
    std::fputs(usage(), stderr);
    return 2;
  }
  const std::string& command = arguments.front();
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (command == "--version") {
    std::printf("nuvrel %s\n", version());
    return 0;
  }
  // Looks at the first word only; a --help after a command is left to that command's own parsing.
  if (command == "--help" || command == "-h") {
    std::fputs(usage(), stdout);
    return 0;
  }
  // Error texts echo names from the arguments and the library: shown escaped, as all terminal
  // text is. (The command word is one of the known ones wherever it is printed unescaped.)
  try {
    if (command == "help") return help(rest);
    if (command == "save") return SaveCommand::run(rest);
    if (command == "resume") return SaveCommand::resume(rest);
    if (command == "albums") return LibraryCommand::albums(rest);
    if (command == "assets") return LibraryCommand::assets(rest);
    if (command == "permission") return LibraryCommand::permission(rest);
    if (command == "check") return LibraryCommand::check(rest);
    if (command == "open") return LibraryCommand::open(rest);
  } catch (const std::invalid_argument& error) {
    // std::invalid_argument has to be caught before std::exception, its base, or wrong usage would
    // return 1 and lose the pointer to the command's help.
    std::fprintf(stderr, "nuvrel %s: %s\nSee: nuvrel %s --help\n", command.c_str(),
                 escapeControlCharacters(error.what()).c_str(), command.c_str());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nuvrel %s: %s\n", command.c_str(), escapeControlCharacters(error.what()).c_str());
    return 1;
  }
  // Reached only when no name matched, since each branch above returns or throws. The word is
  // arbitrary here and so is escaped.
  std::fprintf(stderr, "nuvrel: unknown command \"%s\"\n\n%s", escapeControlCharacters(command).c_str(), usage());
  return 2;
}

}  // namespace nuvrel
