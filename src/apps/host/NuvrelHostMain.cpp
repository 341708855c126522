// SPDX-License-Identifier: MIT
// nuvrel-host: the JSON-lines host of the Nuvrel plugin.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/runtime/CommandArguments.h"
#include "sdk/runtime/HostPlatform.h"
#include "apps/host/NuvrelHost.h"

namespace {

const char* const kUsage =
    "Usage: nuvrel-host [options]\n"
    "\n"
    "Hosts the Nuvrel plugin for scripts: one JSON message per line on standard input, answers\n"
    "and events one per line on standard output. Log lines go to standard error.\n"
    "\n"
    "  {\"type\":\"call\",\"callId\":\"c1\",\"plugin\":\"Nuvrel\",\"method\":\"saveVideo\",\n"
    "   \"options\":{\"url\":\"http://127.0.0.1:8000/clip.mp4\",\"album\":\"Clips\",\"filename\":\"clip.mp4\"}}\n"
    "\n"
    "Methods: saveVideo (url, album, filename, headers), cancel (id), pause (id), resume (id),\n"
    "cancelAllDownloads, getActiveDownloads, recoverDownloads (takes back the app's unfinished\n"
    "downloads that no running process owns; headers: fresh header fields by id).\n"
    "Events: downloadProgress, downloadComplete. At the end of the input the host lets the\n"
    "downloads already started finish (a paused one stays in the journal), then exits.\n"
    "\n"
    "Options:\n"
    "  --bundle-id ID        the app's bundle id (default org.nuvrel.host)\n"
    "  --data-dir DIR        the app's data folder; documents in DIR/Documents\n"
    "                        (default $XDG_DATA_HOME/<bundle id>)\n"
    "  --library DIR         the photo library (default $NUVREL_PHOTO_LIBRARY, else\n"
    "                        $XDG_DATA_HOME/nuvrel/PhotoLibrary)\n"
    "  --videos-dir DIR      where the library files its videos, one folder per album (default:\n"
    "                        the one it stores; for a new library DIR/Videos of --library, else\n"
    "                        the user's Videos folder)\n"
    "  --photos-access A     the answer to a photo permission request: authorized, denied,\n"
    "                        restricted, limited or ask (default: ask on the terminal, denied\n"
    "                        without one)\n"
    "  --retries N           further attempts at a transfer that fails for a while (a lost\n"
    "                        connection, HTTP 503, ...), going on from the bytes already there\n"
    "                        (default 3; 0: the first failure ends the download)\n"
    "  --max-transfers N     the most downloads on the wire at once, 1 to 1000 (default 32);\n"
    "                        the others wait their turn\n"
    "  --help                this text\n";

void endAtOnce(int signal) { ::_exit(128 + signal); }

void installSignalHandlers() {
  struct sigaction action = {};
  action.sa_handler = endAtOnce;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed output is seen as a failed write, not as a signal.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  installSignalHandlers();
  nuvrel::NuvrelHost::Options options;
  try {
    nuvrel::CommandArguments arguments(std::vector<std::string>(argv + 1, argv + argc),
                                       {{"bundle-id", "data-dir", "library", "videos-dir", "photos-access", "retries",
                                         "max-transfers"},
                                        {"help"}});
    if (arguments.flag("help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!arguments.positionals().empty()) {
      throw std::invalid_argument("unexpected argument \"" + arguments.positionals().front() +
                                  "\": messages come on standard input");
    }
    if (auto bundleId = arguments.value("bundle-id")) options.platform.bundleId = *bundleId;
    if (auto dataDir = arguments.value("data-dir")) options.platform.dataDir = *dataDir;
    if (auto library = arguments.value("library")) options.platform.libraryDir = *library;
    if (auto videos = arguments.value("videos-dir")) options.platform.videosDir = *videos;
    if (auto most = arguments.value("max-transfers")) {
      options.platform.maxTransfers = nuvrel::HostPlatform::maxTransfersOption(*most);
    }
    if (auto access = arguments.value("photos-access")) {
      options.platform.photosAccess = nuvrel::HostPlatform::photosAccessOption(*access);
    }
    if (auto retries = arguments.value("retries")) options.platform.retries = nuvrel::HostPlatform::retriesOption(*retries);
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "nuvrel-host: %s\nSee: nuvrel-host --help\n", error.what());
    return 2;
  }
  options.platform.prompt = nuvrel::HostPlatform::terminalPrompt();

  try {
    nuvrel::NuvrelHost host(std::move(options));
    int status = host.run();
    // Every line is out (written unbuffered). Worker threads of the platform may still be parked
    // on their queues, so the process ends here, with the host and its platform still in place,
    // rather than through their destruction.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nuvrel-host: %s\n", error.what());
    return 1;
  }
}
