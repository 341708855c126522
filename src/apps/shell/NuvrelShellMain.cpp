// SPDX-License-Identifier: MIT
// nuvrel-shell: runs a web app in a WebKitGTK window with the Nuvrel plugin behind its scripts.
// The shell is an app like any other: Nuvrel comes to its view through nuvrel_webkit_attach.

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nuvrel/nuvrel-webkit.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/shell/AppDirectory.h"
#include "apps/shell/AppManifest.h"
#include "apps/shell/AppSchemeHandler.h"
#include "apps/shell/OriginList.h"
#include "apps/shell/PageConsole.h"
#include "apps/shell/ShellOptions.h"
#include "apps/shell/ShellTestHooks.h"
#include "apps/shell/ShellWindow.h"

namespace {

using namespace nuvrel;

int fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "nuvrel-shell: %s\n", message.c_str());
  return status;
}

gboolean quitSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// The plugin's log lines go to standard output by default, as on the phone, or to --log FILE;
// one write a line, since they come from several threads.
void logLine(const char* line, size_t length, void* descriptor) {
  int to = *static_cast<const int*>(descriptor);
  if (to < 0) return;
  std::string text(line, length);
  text += '\n';
  (void)!::write(to, text.data(), text.size());
}

// The descriptor the log lines go to; -1 for none (--quiet). Throws std::runtime_error.
int openLog(const ShellOptions& options) {
  if (options.quiet) return -1;
  if (!options.logFile) return STDOUT_FILENO;
  int descriptor = ::open(options.logFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    throw std::runtime_error("cannot open the log file " + *options.logFile + ": " + std::strerror(errno));
  }
  return descriptor;
}

// The page the shell opens: `start` inside the app, or a URL of an allowed origin (dev only).
// Throws std::invalid_argument with a message for people.
std::string startURI(const ShellOptions& options, const AppDirectory& directory, const OriginList& devOrigins,
                     const std::string& manifestFile) {
  const std::string& start = options.startPath;
  if (ShellOptions::isURL(start)) {
    if (AppSchemeHandler::isAppURI(start.c_str())) return start;
    auto origin = OriginList::originOf(start.c_str());
    std::string shown = origin ? *origin : start;
    if (!options.dev) {
      throw std::invalid_argument("--start " + start + ": only app pages open without --dev; a dev server's page (" +
                                  shown + ") needs --dev and its origin in " + manifestFile + "'s allowedOrigins");
    }
    if (!devOrigins.allows(start.c_str())) {
      throw std::invalid_argument("--start " + start + ": the origin " + shown + " is not allowed; add it to " +
                                  manifestFile + "'s allowedOrigins");
    }
    return start;
  }
  if (!directory.resolve("/" + start.substr(0, start.find_first_of("?#")))) {
    throw std::invalid_argument("the app folder " + directory.root().string() + " has no page " + start);
  }
  return AppSchemeHandler::originPrefix() + start;
}

}  // namespace

int main(int argc, char** argv) {
  ShellOptions options;
  try {
    options = ShellOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "nuvrel-shell: %s\n\n%s", error.what(), ShellOptions::usage());
    return 2;
  }
  if (options.help) {
    std::fputs(ShellOptions::usage(), stdout);
    return 0;
  }
  auto directory = AppDirectory::open(options.appDirectory);
  if (!directory) return fail("the app folder " + options.appDirectory + " is not a folder");
  std::optional<AppManifest> manifest;
  try {
    manifest = AppManifest::load(directory->root());
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  std::string manifestFile = (directory->root() / AppManifest::kFileName).string();

  // The app's own origin always; a dev server's only in dev mode.
  std::vector<std::string> allowed = {std::string(AppSchemeHandler::kScheme) + "://" + AppSchemeHandler::kHost};
  OriginList devOrigins;
  if (options.dev && manifest) {
    for (const auto& origin : manifest->allowedOrigins) {
      devOrigins.add(origin);
      allowed.push_back(origin);
    }
  }
  std::string start;
  try {
    start = startURI(options, *directory, devOrigins, manifestFile);
  } catch (const std::invalid_argument& error) {
    return fail(error.what(), 2);
  }

  std::string bundleId = options.bundleId                 ? *options.bundleId
                         : manifest && manifest->bundleId ? *manifest->bundleId
                                                          : ShellOptions::kDefaultBundleId;
  std::string dataDirectory =
      options.dataDirectory.empty() ? ShellOptions::defaultDataDirectory(bundleId) : options.dataDirectory;

  int logDescriptor = -1;
  try {
    logDescriptor = openLog(options);
  } catch (const std::exception& error) {
    return fail(error.what());
  }

  // GTK's own options (--display, ...) are taken out of argv; ours were read already.
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open a display (is DISPLAY set?)");
  g_unix_signal_add(SIGINT, quitSignal, nullptr);
  g_unix_signal_add(SIGTERM, quitSignal, nullptr);

  ShellWindow::Settings settings;
  if (manifest && manifest->name) settings.title = *manifest->name;
  if (manifest && manifest->windowWidth) settings.width = *manifest->windowWidth;
  if (manifest && manifest->windowHeight) settings.height = *manifest->windowHeight;
  settings.websiteDataDirectory = (std::filesystem::path(dataDirectory) / "WebKit").string();
  settings.dev = options.dev;
  settings.devOrigins = devOrigins;
  auto window = std::make_unique<ShellWindow>(*directory, settings);

  std::vector<const char*> originList;
  for (const auto& origin : allowed) originList.push_back(origin.c_str());
  originList.push_back(nullptr);
  NuvrelHostOptions host = NUVREL_HOST_OPTIONS_INIT;
  host.bundle_id = bundleId.c_str();
  host.data_dir = options.dataDirectory.empty() ? nullptr : options.dataDirectory.c_str();
  host.library_dir = options.libraryDirectory.empty() ? nullptr : options.libraryDirectory.c_str();
  host.photos_access = options.photosAccess.c_str();
  host.videos_dir = options.videosDirectory.empty() ? nullptr : options.videosDirectory.c_str();
  // No --retries: the SDK's default; --retries 0: none at all.
  if (options.retries) host.retries = *options.retries == 0 ? NUVREL_RETRIES_NONE : *options.retries;
  host.max_transfers = options.maxTransfers;
  host.on_log = logLine;  // always: without one the SDK writes to standard error
  host.log_user_data = &logDescriptor;
  NuvrelWebKitOptions attach = NUVREL_WEBKIT_OPTIONS_INIT;
  attach.host = &host;
  attach.allowed_origins = originList.data();
  // The library's "ask" is the SDK's dialog over this window, naming the app.
  attach.app_name = manifest && manifest->name ? manifest->name->c_str() : nullptr;
  auto attachNuvrel = [&window, &attach]() -> bool {
    GError* error = nullptr;
    if (nuvrel_webkit_attach(window->view(), &attach, &error)) return true;
    fail(error ? error->message : "Nuvrel could not be attached");
    g_clear_error(&error);
    return false;
  };
  if (!attachNuvrel()) return 1;

  std::unique_ptr<ShellTestHooks> hooks;
  std::unique_ptr<PageConsole> console;
  if (options.dev) {
    console = std::make_unique<PageConsole>(window->userContentManager(), STDERR_FILENO);
  } else if (options.testResultFile) {
    console = std::make_unique<PageConsole>(window->userContentManager(), STDOUT_FILENO);
  }
  if (options.testResultFile) {
    hooks = std::make_unique<ShellTestHooks>(window->view(), *options.testResultFile, options.testSnapshotFile,
                                             attachNuvrel);
  }
  if (options.testScriptFile) {
    try {
      ShellTestHooks::addScript(window->userContentManager(), *options.testScriptFile);
    } catch (const std::exception& failure) {
      return fail(failure.what());
    }
  }

  window->open(start);
  gtk_main();

  // Closing. The view takes its Nuvrel host with it, if the close question has not already:
  // downloads end with the app (cancelled, their files removed) unless the user chose to finish
  // them later, and a permission question still open is refused.
  hooks.reset();
  console.reset();
  window.reset();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  if (logDescriptor > STDERR_FILENO) ::close(logDescriptor);
  return 0;
}
