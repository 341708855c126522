// SPDX-License-Identifier: MIT
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <string>

namespace nuvrel {

class ShellWindow;

// The shell's life after its window was closed with "Keep downloading in the background": the
// window is hidden and no longer holds the application, which holds itself (g_application_hold)
// while the downloads run; one desktop notification shows their progress (updated at most once
// a second; its action opens the videos folder), another their end (how many were saved, how
// many failed), and the process ends once the last has ended and been saved. Where the desktop
// has the Background portal, it is asked first whether the app may run on; refused, the downloads
// are left for the next start (as "Finish later" leaves them). A second start of the app brings
// the window back (comeBack), downloads and all. Main thread only.
class ShellBackground {
 public:
  static constexpr const char* kProgressNotification = "downloads";
  static constexpr const char* kEndNotification = "downloads-ended";
  static constexpr const char* kOpenFolderAction = "open-folder";

  // `videosFolder`: what the notifications' action opens.
  ShellBackground(GtkApplication* application, ShellWindow& window, std::string videosFolder);
  ~ShellBackground();
  ShellBackground(const ShellBackground&) = delete;
  ShellBackground& operator=(const ShellBackground&) = delete;

  // The window went to the background with `underWay` downloads under way.
  void begin(unsigned underWay);
  // The window is back (the app was started again): notifications withdrawn, the hold let go.
  void comeBack();
  bool active() const { return active_; }

  // From the SDK (nuvrel_webkit_attach's callbacks).
  void downloadsUnderWay(unsigned underWay);
  void event(const char* text, size_t length);

 private:
  void showProgress();
  // The last download has ended: the end's notification, then the process goes.
  void finish();
  // Refused by the portal: the downloads wait for the next start, and the process goes.
  void leaveForLater();
  void release();
  void askPortal();
  static void portalChecked(GObject* connection, GAsyncResult* result, gpointer self);
  static void portalAnswered(GObject* portal, GAsyncResult* result, gpointer self);
  static void openFolder(GSimpleAction* action, GVariant* parameter, gpointer self);
  GNotification* notificationWithAction(const std::string& title, const std::string& body) const;

  GtkApplication* application_;
  ShellWindow& window_;
  std::string videosFolder_;
  GSimpleAction* openAction_ = nullptr;
  GCancellable* cancellable_ = nullptr;  // the look for the portal
  GObject* portal_ = nullptr;            // the XdpPortal, once asked
  // The portal's question while it is open: its answer comes to the question, which forgets this
  // object once it no longer waits for it (the window came back, the shell is going).
  struct PortalQuestion {
    ShellBackground* owner;
  };
  PortalQuestion* question_ = nullptr;
  void forgetQuestion();
  bool active_ = false;
  bool held_ = false;
  unsigned underWay_ = 0;
  int saved_ = 0;
  int failed_ = 0;
  // The progress of each download running, by id: bytes received and the total (-1: unknown).
  std::map<std::string, std::pair<int64_t, int64_t>> progress_;
  gint64 lastShown_ = 0;  // g_get_monotonic_time of the last progress shown
};

}  // namespace nuvrel
