#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "hosts/shell/AppDirectory.h"
#include "hosts/shell/ShellBridge.h"

namespace nuvrel {

// The window and its web view. The view runs the app under its own scheme and stays on the
// app's origin: the top frame may only show app pages (a navigation elsewhere is refused, and a
// link the user clicked to an http(s) page opens in the user's browser instead), new windows are
// refused, and the page's requests for other permissions (location, camera, ...) are denied.
// Frames of other origins may load inside app pages; they get no bridge.
class ShellWindow {
 public:
  struct Settings {
    std::string title = "Nuvrel";
    // Where web storage lives (WebKit's data and cache folders inside it).
    std::string websiteDataDirectory;
  };

  ShellWindow(AppDirectory directory, std::shared_ptr<ShellBridge> bridge, const Settings& settings);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* userContentManager() const { return manager_; }

  // Shows the window and loads `path` (relative, may carry a query) of the app.
  void open(const std::string& path);

 private:
  static gboolean decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               ShellWindow* window);
  static gboolean permissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, ShellWindow* window);
  static void destroy(GtkWidget* widget, ShellWindow* window);

  gboolean decideNavigation(WebKitNavigationPolicyDecision* decision, bool newWindow);
  gboolean decideResponse(WebKitResponsePolicyDecision* decision);
  static void openInBrowser(const char* uri);

  std::shared_ptr<ShellBridge> bridge_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* manager_ = nullptr;
  // The http(s) address of the last link the user clicked: if the top frame is what it leads
  // away, the page stays and the browser shows it.
  std::string clickedLink_;
};

}  // namespace nuvrel
