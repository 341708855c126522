// SPDX-License-Identifier: MIT
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "apps/shell/AppDirectory.h"
#include "apps/shell/OriginList.h"

namespace nuvrel {

// The window and its web view. The view runs the app under its own scheme and stays on the
// app's origin: the top frame may only show app pages (a navigation elsewhere is refused, and a
// link the user clicked to an http(s) page opens in the user's browser instead), new windows are
// refused, and the page's requests for other permissions (location, camera, ...) are denied.
// Frames of other origins may load inside app pages; they get no bridge. In dev mode the top
// frame may also show pages of the dev-server origins, the inspector is on, and Ctrl+R or F5
// reloads the page.
//
// Closing the window while downloads run asks whether to keep downloading in the background (the
// window goes, the app runs on until they end: see keepInBackground), finish them later (left for
// the app's recoverDownloads at its next start) or cancel them; a question dismissed keeps the
// window. The question says how many run, kept up to date, and closes itself, the window with
// it, when they have all ended.
class ShellWindow {
 public:
  // The answers of the close question, as the responses of its buttons.
  static constexpr int kFinishLater = 1;
  static constexpr int kCancelDownloads = 2;
  static constexpr int kKeepInBackground = 3;
  // The question's widget name, for whoever looks for it among the mapped dialogs.
  static constexpr const char* kCloseQuestionName = "nuvrel-close-question";

  struct Settings {
    std::string title = "Nuvrel";
    int width = 900;
    int height = 700;
    // Where web storage lives (WebKit's data and cache folders inside it).
    std::string websiteDataDirectory;
    bool dev = false;
    // Origins besides the app's whose pages the top frame may show; only with `dev`.
    OriginList devOrigins;
  };

  ShellWindow(AppDirectory directory, Settings settings);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* userContentManager() const { return manager_; }

  // Shows the window and loads `uri`, an app page or a page of a dev origin.
  void open(const std::string& uri);

  // The number of downloads under way, as the SDK tells it (nuvrel_webkit_attach's
  // on_downloads_under_way): the close question shows it, and closes with the window at 0.
  void setDownloadsUnderWay(unsigned underWay);
  // What "Keep downloading in the background" does besides hiding the window (the view, its page
  // and Nuvrel stay); without it that answer finishes them later.
  void keepInBackground(std::function<void()> goneToBackground) { goneToBackground_ = std::move(goneToBackground); }
  // Shows the window again after it went to the background.
  void comeBack();
  // The window is hidden while its downloads run in the background.
  bool inBackground() const { return inBackground_; }
  // Takes Nuvrel off the view, keeping the downloads for later or cancelling them, and closes the
  // window.
  void closeWithDownloads(bool keepForLater);

 private:
  static gboolean decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               ShellWindow* window);
  static gboolean permissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, ShellWindow* window);
  static gboolean keyPressEvent(GtkWidget* widget, GdkEventKey* event, ShellWindow* window);
  static void destroy(GtkWidget* widget, ShellWindow* window);
  static gboolean deleteEvent(GtkWidget* widget, GdkEvent* event, ShellWindow* window);
  static void closeAnswered(GtkDialog* dialog, gint response, ShellWindow* window);
  static std::string runningText(unsigned running);

  gboolean decideNavigation(WebKitNavigationPolicyDecision* decision, bool newWindow);
  gboolean decideResponse(WebKitResponsePolicyDecision* decision);
  bool mayShowInTopFrame(const char* uri) const;
  static void openInBrowser(const char* uri);

  Settings settings_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* manager_ = nullptr;
  // The close question while it is shown.
  GtkWidget* closeQuestion_ = nullptr;
  unsigned underWay_ = 0;
  std::function<void()> goneToBackground_;
  bool inBackground_ = false;
  // The http(s) address of the last link the user clicked: if the top frame is what it leads
  // away, the page stays and the browser shows it.
  std::string clickedLink_;
};

}  // namespace nuvrel
