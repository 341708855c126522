// SPDX-License-Identifier: MIT
// nuvrel-shell: runs a web app in a WebKitGTK window with the Nuvrel plugin behind its scripts.
// The shell is an app like any other: Nuvrel comes to its view through nuvrel_webkit_attach.

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nuvrel/nuvrel-webkit.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
#include "apps/shell/ShellBackground.h"
#include "apps/shell/ShellOptions.h"
#include "apps/shell/ShellTestHooks.h"
#include "apps/shell/ShellWindow.h"

namespace {

using namespace nuvrel;

int fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "nuvrel-shell: %s\n", message.c_str());
  return status;
}

gboolean quitSignal(gpointer application) {
  g_application_quit(G_APPLICATION(application));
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

// What the shell runs with, read from its arguments and the app's folder before any window.
struct Launch {
  ShellOptions options;
  std::optional<AppDirectory> directory;
  std::optional<AppManifest> manifest;
  OriginList devOrigins;
  // The app's own origin always; a dev server's only in dev mode.
  std::vector<std::string> allowed;
  std::string start;
  std::string bundleId;
  std::string dataDirectory;
  int logDescriptor = -1;
};

// The running app: its window with Nuvrel, the test hooks, the background downloads.
struct Shell {
  Launch launch;
  GtkApplication* application = nullptr;
  std::unique_ptr<ShellWindow> window;
  std::unique_ptr<ShellBackground> background;
  std::unique_ptr<ShellTestHooks> hooks;
  std::unique_ptr<PageConsole> console;
  std::vector<const char*> originList;
  NuvrelHostOptions host = NUVREL_HOST_OPTIONS_INIT;
  NuvrelWebKitOptions attach = NUVREL_WEBKIT_OPTIONS_INIT;
  bool failed = false;
};

// Reads the arguments and the app's folder into `launch`; the exit status when the shell cannot
// run (or has nothing more to do, as for --help).
std::optional<int> prepare(int argc, char** argv, Launch& launch) {
  try {
    launch.options = ShellOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "nuvrel-shell: %s\n\n%s", error.what(), ShellOptions::usage());
    return 2;
  }
  const ShellOptions& options = launch.options;
  if (options.help) {
    std::fputs(ShellOptions::usage(), stdout);
    return 0;
  }
  launch.directory = AppDirectory::open(options.appDirectory);
  if (!launch.directory) return fail("the app folder " + options.appDirectory + " is not a folder");
  try {
    launch.manifest = AppManifest::load(launch.directory->root());
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  const auto& manifest = launch.manifest;
  std::string manifestFile = (launch.directory->root() / AppManifest::kFileName).string();
  launch.allowed = {std::string(AppSchemeHandler::kScheme) + "://" + AppSchemeHandler::kHost};
  if (options.dev && manifest) {
    for (const auto& origin : manifest->allowedOrigins) {
      launch.devOrigins.add(origin);
      launch.allowed.push_back(origin);
    }
  }
  try {
    launch.start = startURI(options, *launch.directory, launch.devOrigins, manifestFile);
  } catch (const std::invalid_argument& error) {
    return fail(error.what(), 2);
  }
  launch.bundleId = options.bundleId                 ? *options.bundleId
                    : manifest && manifest->bundleId ? *manifest->bundleId
                                                     : ShellOptions::kDefaultBundleId;
  launch.dataDirectory =
      options.dataDirectory.empty() ? ShellOptions::defaultDataDirectory(launch.bundleId) : options.dataDirectory;
  try {
    launch.logDescriptor = openLog(options);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  return std::nullopt;
}

// Where the library files the videos, as far as the shell can tell without the library: what
// the notification's action opens.
std::string videosFolder(const ShellOptions& options) {
  if (!options.videosDirectory.empty()) return options.videosDirectory;
  std::string library = options.libraryDirectory;
  if (library.empty()) {
    if (const char* variable = std::getenv("NUVREL_PHOTO_LIBRARY"); variable && *variable) library = variable;
  }
  if (!library.empty()) return (std::filesystem::path(library) / "Videos").string();
  if (const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS)) return videos;
  return (std::filesystem::path(g_get_home_dir()) / "Videos").string();
}

void downloadsUnderWay(WebKitWebView*, guint underWay, void* data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window) shell->window->setDownloadsUnderWay(underWay);
  if (shell->background) shell->background->downloadsUnderWay(underWay);
}

void eventHeard(WebKitWebView*, const char* text, size_t length, void* data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->background) shell->background->event(text, length);
}

// The host's and the attach's options, from the launch; they point into `shell`.
void fillAttachOptions(Shell& shell) {
  const Launch& launch = shell.launch;
  const ShellOptions& options = launch.options;
  for (const auto& origin : launch.allowed) shell.originList.push_back(origin.c_str());
  shell.originList.push_back(nullptr);
  NuvrelHostOptions& host = shell.host;
  host.bundle_id = launch.bundleId.c_str();
  host.data_dir = options.dataDirectory.empty() ? nullptr : options.dataDirectory.c_str();
  host.library_dir = options.libraryDirectory.empty() ? nullptr : options.libraryDirectory.c_str();
  host.photos_access = options.photosAccess.c_str();
  host.videos_dir = options.videosDirectory.empty() ? nullptr : options.videosDirectory.c_str();
  // No --retries: the SDK's default; --retries 0: none at all.
  if (options.retries) host.retries = *options.retries == 0 ? NUVREL_RETRIES_NONE : *options.retries;
  host.max_transfers = options.maxTransfers;
  host.on_log = logLine;  // always: without one the SDK writes to standard error
  host.log_user_data = &shell.launch.logDescriptor;
  NuvrelWebKitOptions& attach = shell.attach;
  attach.host = &shell.host;
  attach.allowed_origins = shell.originList.data();
  // The library's "ask" is the SDK's dialog over this window, naming the app.
  attach.app_name = launch.manifest && launch.manifest->name ? launch.manifest->name->c_str() : nullptr;
  attach.on_downloads_under_way = downloadsUnderWay;
  attach.downloads_user_data = &shell;
  attach.on_event = eventHeard;
  attach.event_user_data = &shell;
}

bool attachNuvrel(Shell& shell) {
  GError* error = nullptr;
  if (nuvrel_webkit_attach(shell.window->view(), &shell.attach, &error)) return true;
  fail(error ? error->message : "Nuvrel could not be attached");
  g_clear_error(&error);
  return false;
}

// The window with Nuvrel, the page's console and the test hooks; false when the shell cannot
// run.
bool openWindow(Shell& shell) {
  const Launch& launch = shell.launch;
  const ShellOptions& options = launch.options;
  ShellWindow::Settings settings;
  if (launch.manifest && launch.manifest->name) settings.title = *launch.manifest->name;
  if (launch.manifest && launch.manifest->windowWidth) settings.width = *launch.manifest->windowWidth;
  if (launch.manifest && launch.manifest->windowHeight) settings.height = *launch.manifest->windowHeight;
  settings.websiteDataDirectory = (std::filesystem::path(launch.dataDirectory) / "WebKit").string();
  settings.dev = options.dev;
  settings.devOrigins = launch.devOrigins;
  shell.window = std::make_unique<ShellWindow>(*launch.directory, settings);
  fillAttachOptions(shell);
  if (!attachNuvrel(shell)) return false;

  shell.background = std::make_unique<ShellBackground>(shell.application, *shell.window, videosFolder(options));
  shell.window->keepInBackground([&shell] {
    shell.background->begin(std::max(1u, nuvrel_webkit_running_downloads(shell.window->view())));
  });
  if (options.dev) {
    shell.console = std::make_unique<PageConsole>(shell.window->userContentManager(), STDERR_FILENO);
  } else if (options.testResultFile) {
    shell.console = std::make_unique<PageConsole>(shell.window->userContentManager(), STDOUT_FILENO);
  }
  if (options.testResultFile) {
    shell.hooks = std::make_unique<ShellTestHooks>(shell.window->view(), *options.testResultFile,
                                                   options.testSnapshotFile, [&shell] { return attachNuvrel(shell); });
  }
  if (options.testScriptFile) {
    try {
      ShellTestHooks::addScript(shell.window->userContentManager(), *options.testScriptFile);
    } catch (const std::exception& failure) {
      fail(failure.what());
      return false;
    }
  }
  gtk_application_add_window(shell.application, shell.window->window());
  shell.window->open(launch.start);
  return true;
}

// The first start opens the window; a later start of the app (a second process, which hands its
// activation to this one and ends) brings the window back from the background.
void activate(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->window) {
    if (!openWindow(*shell)) {
      shell->failed = true;
      g_application_quit(G_APPLICATION(shell->application));
    }
    return;
  }
  if (shell->background && shell->background->active()) {
    std::printf("nuvrel-shell: started again: the window is back\n");
    std::fflush(stdout);
    shell->background->comeBack();
    shell->window->comeBack();
  } else if (shell->window->window()) {
    gtk_window_present(shell->window->window());
  }
}

// The application: one process per app (its id is the bundle id, when that is a valid one) on
// the session bus, where there is one.
GtkApplication* makeApplication(const std::string& bundleId) {
  const bool unique = g_application_id_is_valid(bundleId.c_str());
  if (!unique) std::fprintf(stderr, "nuvrel-shell: %s is no application id: each start runs alone\n", bundleId.c_str());
  return gtk_application_new(unique ? bundleId.c_str() : nullptr,
                             unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
}

// Closing. The view takes its Nuvrel host with it, if the close question has not already:
// downloads end with the app (cancelled, their files removed) unless the user chose to finish
// them later, and a permission question still open is refused.
void tearDown(Shell& shell) {
  shell.hooks.reset();
  shell.console.reset();
  shell.background.reset();
  shell.window.reset();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  if (shell.launch.logDescriptor > STDERR_FILENO) ::close(shell.launch.logDescriptor);
}

}  // namespace

int main(int argc, char** argv) {
  Shell shell;
  if (auto status = prepare(argc, argv, shell.launch)) return *status;
  // GTK's own options (--display, ...) are taken out of argv; ours were read already.
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open a display (is DISPLAY set?)");
  shell.application = makeApplication(shell.launch.bundleId);
  g_signal_connect(shell.application, "activate", G_CALLBACK(activate), &shell);
  g_unix_signal_add(SIGINT, quitSignal, shell.application);
  g_unix_signal_add(SIGTERM, quitSignal, shell.application);
  // The arguments were read: the application is given none.
  int status = g_application_run(G_APPLICATION(shell.application), 0, nullptr);
  tearDown(shell);
  g_object_unref(shell.application);
  return shell.failed ? 1 : status;
}
