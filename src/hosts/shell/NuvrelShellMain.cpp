// nuvrel-shell: runs a web app in a WebKitGTK window with the Nuvrel plugin behind its scripts.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hosts/BridgeRouter.h"
#include "hosts/HostPlatform.h"
#include "hosts/shell/AppDirectory.h"
#include "hosts/shell/GLibMainQueue.h"
#include "hosts/shell/PermissionDialog.h"
#include "hosts/shell/ShellBridge.h"
#include "hosts/shell/ShellOptions.h"
#include "hosts/shell/ShellTestHooks.h"
#include "hosts/shell/ShellWindow.h"
#include "platform/posix/FileDescriptorLogSink.h"
#include "plugin/Nuvrel.h"

namespace {

using namespace nuvrel;

int fail(const std::string& message) {
  std::fprintf(stderr, "nuvrel-shell: %s\n", message.c_str());
  return 1;
}

gboolean quitSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// The permission prompt: the photo library asks it on a thread of its own and waits; the dialog
// runs on the main thread. Once the shell is closing, every question is answered "denied" so that
// no thread is left waiting.
HostPlatform::PermissionPrompt dialogPrompt(DispatchQueueRef mainQueue, std::shared_ptr<std::atomic<bool>> closing,
                                            std::shared_ptr<ShellWindow*> window) {
  return [mainQueue, closing, window](const std::string& bundleId, HostPlatform::PermissionAnswer answer) {
    auto refuse = [answer] { answer(PhotoAuthorizationStatus::denied); };
    if (closing->load()) return refuse();
    mainQueue->async([closing, window, bundleId, answer, refuse] {
      if (closing->load() || !*window) return refuse();
      PermissionDialog::ask((*window)->window(), bundleId, [answer](bool allowed) {
        answer(allowed ? PhotoAuthorizationStatus::authorized : PhotoAuthorizationStatus::denied);
      });
    });
  };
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
  if (!directory->resolve("/" + options.startPath.substr(0, options.startPath.find_first_of("?#")))) {
    return fail("the app folder " + directory->root().string() + " has no page " + options.startPath);
  }

  // GTK's own options (--display, ...) are taken out of argv; ours were read already.
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open a display (is DISPLAY set?)");
  g_unix_signal_add(SIGINT, quitSignal, nullptr);
  g_unix_signal_add(SIGTERM, quitSignal, nullptr);

  auto mainQueue = std::make_shared<GLibMainQueue>();
  auto closing = std::make_shared<std::atomic<bool>>(false);
  auto windowForPrompt = std::make_shared<ShellWindow*>(nullptr);

  HostPlatform::Options platformOptions;
  platformOptions.bundleId = options.bundleId;
  platformOptions.dataDir = options.dataDirectory;
  platformOptions.libraryDir = options.libraryDirectory;
  platformOptions.videosDir = options.videosDirectory;
  platformOptions.photosAccess = options.photosAccess;
  platformOptions.maxTransfers = options.maxTransfers;
  platformOptions.prompt = dialogPrompt(mainQueue, closing, windowForPrompt);
  platformOptions.mainQueue = mainQueue;
  // The plugin's log lines go to standard output, as on the phone.
  platformOptions.log = std::make_shared<FileDescriptorLogSink>(1);
  std::unique_ptr<HostPlatform> platform;
  try {
    platform = std::make_unique<HostPlatform>(std::move(platformOptions));
  } catch (const std::exception& error) {
    return fail(error.what());
  }

  auto bridge = std::make_shared<ShellBridge>(mainQueue);
  std::weak_ptr<ShellBridge> weakBridge = bridge;
  auto router = std::make_shared<BridgeRouter>([weakBridge](const JSON& message) {
    if (auto target = weakBridge.lock()) target->send(message);
  });
  auto plugin = std::make_shared<Nuvrel>();
  router->registerPlugin(plugin);
  bridge->setHandler([router](std::string_view text) { router->handleMessage(text); });

  ShellWindow::Settings settings;
  settings.websiteDataDirectory = (std::filesystem::path(platform->dataDir()) / "WebKit").string();
  auto window = std::make_unique<ShellWindow>(*directory, bridge, settings);
  *windowForPrompt = window.get();

  std::unique_ptr<ShellTestHooks> hooks;
  if (options.testResultFile) {
    hooks = std::make_unique<ShellTestHooks>(window->view(), *options.testResultFile, options.testSnapshotFile);
  }
  if (options.testScriptFile) {
    try {
      ShellTestHooks::addScript(window->userContentManager(), *options.testScriptFile);
    } catch (const std::exception& error) {
      return fail(error.what());
    }
  }

  window->open(options.startPath);
  gtk_main();

  // Closing. Downloads end with the app, as when a phone app is closed: they are cancelled, so
  // that no transfer calls back once the platform is gone. Questions still to come are refused
  // (so is a dialog queued now), the main queue's work runs out, then everything is taken down,
  // the platform last.
  closing->store(true);
  plugin->cancelAllDownloads(std::make_shared<BridgeCall>("shell-closing", "cancelAllDownloads", JSON::object(),
                                                          [](const CallSettlement&) {}));
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  *windowForPrompt = nullptr;
  hooks.reset();
  window.reset();
  bridge.reset();
  router.reset();
  plugin.reset();
  platform.reset();
  return 0;
}
