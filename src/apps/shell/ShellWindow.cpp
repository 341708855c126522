// SPDX-License-Identifier: MIT
#include "apps/shell/ShellWindow.h"

#include <nuvrel/nuvrel-webkit.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "apps/shell/AppSchemeHandler.h"

namespace nuvrel {
namespace {

bool isWebURI(const char* uri) {
  return uri && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"));
}

// What a frame inside an app page may show besides app pages: the web, and blank or inline
// documents. Everything else (file:, other schemes) is refused in every frame.
bool isFrameContentURI(const char* uri) {
  // `uri` must not be null: isWebURI accepts null, but std::strcmp does not. decideNavigation
  // checks before it calls this.
  return isWebURI(uri) || std::strcmp(uri, "about:blank") == 0 || std::strcmp(uri, "about:srcdoc") == 0 ||
         g_str_has_prefix(uri, "data:");
}

}  // namespace

// Builds from the inside out: data manager, context with the app scheme, content manager, view,
// then the window around it. The view is given its context and content manager at creation, so
// those come first. Nothing is shown or loaded until open(). Later, page loads are judged through
// decidePolicy and a close request through deleteEvent, both with the raw `this`.
ShellWindow::ShellWindow(AppDirectory directory, Settings settings) : settings_(std::move(settings)) {
  std::filesystem::path webData = std::filesystem::path(settings_.websiteDataDirectory);
  std::string dataFolder = (webData / "data").string();
  std::string cacheFolder = (webData / "cache").string();
  WebKitWebsiteDataManager* dataManager = webkit_website_data_manager_new(
      "base-data-directory", dataFolder.c_str(), "base-cache-directory", cacheFolder.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(dataManager);
  // The context holds its own reference to the data manager.
  g_object_unref(dataManager);
  AppSchemeHandler::registerOn(context_, std::move(directory));

  manager_ = webkit_user_content_manager_new();

  // A new widget has a floating reference, which the container would otherwise take over. Sinking
  // it here makes the view this object's own, so it outlives the window that shows it.
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager_, nullptr)));
  WebKitSettings* viewSettings = webkit_web_view_get_settings(view_);
  webkit_settings_set_allow_file_access_from_file_urls(viewSettings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(viewSettings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(viewSettings, FALSE);
  webkit_settings_set_enable_developer_extras(viewSettings, settings_.dev ? TRUE : FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(permissionRequest), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(destroy), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(deleteEvent), this);
  if (settings_.dev) g_signal_connect(window_, "key-press-event", G_CALLBACK(keyPressEvent), this);
}

// Handlers are disconnected before each widget is destroyed, so nothing emitted on the way out
// calls back into this object. The question goes before its parent window, which would otherwise
// destroy it too. The view survives the window through its own reference and is released
// afterwards.
ShellWindow::~ShellWindow() {
  if (closeQuestion_) {
    g_signal_handlers_disconnect_by_data(closeQuestion_, this);
    gtk_widget_destroy(closeQuestion_);
  }
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
  g_object_unref(manager_);
  g_object_unref(context_);
}

void ShellWindow::open(const std::string& uri) {
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, uri.c_str());
}

// Without dev, devOrigins is not consulted, whatever it holds.
bool ShellWindow::mayShowInTopFrame(const char* uri) const {
  return AppSchemeHandler::isAppURI(uri) || (settings_.dev && settings_.devOrigins.allows(uri));
}

// TRUE tells WebKit that the decision was made here, so its default handling does not follow.
gboolean ShellWindow::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   ShellWindow* window) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      return window->decideNavigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision), false);
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return window->decideNavigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision), true);
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      return window->decideResponse(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  }
  // Reached only for a decision type the switch does not name, which is refused.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// First of two gates. It refuses what no frame may show and lets web pages through, because they
// may be meant for a frame; decideResponse then stops them in the top frame. A clicked web link is
// remembered in clickedLink_, since the response does not tell how the navigation began.
gboolean ShellWindow::decideNavigation(WebKitNavigationPolicyDecision* decision, bool newWindow) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Both conditions are needed: a navigation that a script starts with no user gesture must not
  // open the browser.
  bool clicked = webkit_navigation_action_is_user_gesture(action) &&
                 webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  auto policy = WEBKIT_POLICY_DECISION(decision);
  if (!uri) {
    webkit_policy_decision_ignore(policy);
  } else if (newWindow) {
    // No second view is ever made. A clicked web link with target="_blank" goes to the browser;
    // another new-window request just ends here.
    webkit_policy_decision_ignore(policy);
    if (clicked && isWebURI(uri)) openInBrowser(uri);
  } else if (AppSchemeHandler::isAppURI(uri)) {
    webkit_policy_decision_use(policy);
  } else if (isFrameContentURI(uri)) {
    // Nothing here tells a frame's navigation from the top frame's; the top frame is held at its
    // response (decideResponse), before anything of the other page is shown.
    if (clicked && isWebURI(uri)) clickedLink_ = uri;
    webkit_policy_decision_use(policy);
  } else {
    std::fprintf(stderr, "nuvrel-shell: refused to open %s\n", uri);
    webkit_policy_decision_ignore(policy);
  }
  return TRUE;
}

gboolean ShellWindow::decideResponse(WebKitResponsePolicyDecision* decision) {
  auto policy = WEBKIT_POLICY_DECISION(decision);
  // Frames, images, scripts and the like pass; only the document of the top frame is held to
  // mayShowInTopFrame.
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) {
    webkit_policy_decision_use(policy);
    return TRUE;
  }
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  if (mayShowInTopFrame(uri)) {
    webkit_policy_decision_use(policy);
    return TRUE;
  }
  webkit_policy_decision_ignore(policy);
  // The remembered link must be the very URI refused here; then the user's click opens it in the
  // browser while the window keeps the app's page. The null check comes first because a
  // std::string cannot be compared with a null pointer.
  if (uri && clickedLink_ == uri) {
    openInBrowser(uri);
  } else {
    std::fprintf(stderr, "nuvrel-shell: the app's window stays on the app; refused %s\n", uri ? uri : "(none)");
  }
  // Forgotten after one refused page, so that a single click cannot send a later navigation to the
  // browser.
  clickedLink_.clear();
  return TRUE;
}

void ShellWindow::openInBrowser(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    std::fprintf(stderr, "nuvrel-shell: cannot open %s in the browser: %s\n", uri, error ? error->message : "");
    g_clear_error(&error);
  }
}

// Refuses each request without asking the user, and TRUE marks it as handled.
gboolean ShellWindow::permissionRequest(WebKitWebView*, WebKitPermissionRequest* request, ShellWindow*) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean ShellWindow::keyPressEvent(GtkWidget*, GdkEventKey* event, ShellWindow* window) {
  // The mask drops lock keys such as Caps Lock, so the modifiers can be compared exactly.
  auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  guint key = gdk_keyval_to_lower(event->keyval);
  if ((key == GDK_KEY_F5 && modifiers == 0) || (key == GDK_KEY_r && modifiers == GDK_CONTROL_MASK)) {
    webkit_web_view_reload(window->view_);
    return TRUE;
  }
  if (key == GDK_KEY_i && modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) {
    webkit_web_inspector_show(webkit_web_view_get_inspector(window->view_));
    return TRUE;
  }
  return FALSE;  // the page has it
}

std::string ShellWindow::runningText(unsigned running) {
  return running == 1 ? "A download is still running." : std::to_string(running) + " downloads are still running.";
}

// TRUE keeps the window open; FALSE lets GTK destroy it, which runs destroy(). With downloads
// running the window stays, and closeAnswered finishes the close later.
gboolean ShellWindow::deleteEvent(GtkWidget*, GdkEvent*, ShellWindow* window) {
  // Closing again while the question is open brings that question forward instead of asking twice.
  if (window->closeQuestion_) {
    gtk_window_present(GTK_WINDOW(window->closeQuestion_));
    return TRUE;
  }
  // The two counts may differ and the larger one decides: 0 reported here and 2 from Nuvrel still
  // asks, about 2.
  const guint running = std::max(window->underWay_, nuvrel_webkit_running_downloads(window->view_));
  if (running == 0) return FALSE;  // closes, as ever
  GtkWidget* question = gtk_message_dialog_new(
      GTK_WINDOW(window->window_), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", runningText(running).c_str());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(question),
      "Keep downloading in the background: the window closes, they finish and are saved, and a notification "
      "shows how they go. Finish later: they go on from where they are the next time the app starts. Cancel: "
      "what they received is removed.");
  gtk_window_set_title(GTK_WINDOW(question), "Close the app");
  gtk_dialog_add_buttons(GTK_DIALOG(question), "_Cancel Downloads", kCancelDownloads, "_Finish Later", kFinishLater,
                         "_Keep Downloading in the Background", kKeepInBackground, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(question), kKeepInBackground);
  // Must be set before the dialog is shown: ShellTestHooks::widgetMapped reads the name when the
  // dialog is mapped.
  gtk_widget_set_name(question, kCloseQuestionName);
  g_signal_connect(question, "response", G_CALLBACK(closeAnswered), window);
  window->closeQuestion_ = question;
  gtk_widget_show(question);
  return TRUE;
}

// Keeps the count for the next deleteEvent and brings an open question up to date.
void ShellWindow::setDownloadsUnderWay(unsigned underWay) {
  underWay_ = underWay;
  if (!closeQuestion_) return;
  if (underWay == 0) {
    // Nothing left to ask about: the close goes on.
    g_signal_handlers_disconnect_by_data(closeQuestion_, this);
    gtk_widget_destroy(closeQuestion_);
    closeQuestion_ = nullptr;
    // This is a fresh close request: deleteEvent runs again with closeQuestion_ cleared, and asks
    // anew if Nuvrel still counts a running download.
    if (window_) gtk_window_close(GTK_WINDOW(window_));
    return;
  }
  // Changing the property emits "notify::text", which the test hooks use to print the new text.
  g_object_set(closeQuestion_, "text", runningText(underWay).c_str(), nullptr);
}

// The question is removed and closeQuestion_ cleared before the answer is acted on, so no later
// step meets a destroyed dialog.
void ShellWindow::closeAnswered(GtkDialog* dialog, gint response, ShellWindow* window) {
  g_signal_handlers_disconnect_by_data(dialog, window);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  window->closeQuestion_ = nullptr;
  // Without a goneToBackground_ callback this answer falls through to closeWithDownloads(true),
  // just as Finish Later does.
  if (response == kKeepInBackground && window->goneToBackground_) {
    // The window goes; its view, page and Nuvrel stay, so that the downloads go on.
    gtk_widget_hide(window->window_);
    window->inBackground_ = true;
    window->goneToBackground_();
    return;
  }
  if (response != kFinishLater && response != kCancelDownloads && response != kKeepInBackground) {
    return;  // dismissed: the app stays
  }
  // Cancel Downloads passes false; the other two answers pass true.
  window->closeWithDownloads(response != kCancelDownloads);
}

void ShellWindow::closeWithDownloads(bool keepForLater) {
  // Nuvrel goes before the view, so that the host ends the downloads as asked.
  nuvrel_webkit_detach(view_, keepForLater);
  // Destroying emits no "delete-event", so the question is not asked again. The destroy handler
  // then clears window_.
  if (window_) gtk_widget_destroy(window_);
}

// Undoes the hiding done in closeAnswered. If the window has been destroyed meanwhile, only the
// flag changes.
void ShellWindow::comeBack() {
  inBackground_ = false;
  if (!window_) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// GTK is already destroying the widget, so only the pointer is cleared; the null checks on window_
// elsewhere rely on this.
void ShellWindow::destroy(GtkWidget*, ShellWindow* window) { window->window_ = nullptr; }

}  // namespace nuvrel
