/*
 * Lets a test page drive the shell through its document title. One title asks for a snapshot,
 * which is saved as PNG and answered with a DOM event; a title with the result prefix is written
 * to the result file as a JSON record and ends the GTK main loop. The end of the web process
 * counts as a failed result, and only the first result is kept.
 */
#include "hosts/shell/ShellTestHooks.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hosts/shell/AppSchemeHandler.h"
#include "platform/Bridge.h"
#include "platform/JSONText.h"

namespace nuvrel {

ShellTestHooks::ShellTestHooks(WebKitWebView* view, std::string resultFile, std::optional<std::string> snapshotFile)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
      resultFile_(std::move(resultFile)),
      snapshotFile_(std::move(snapshotFile)) {
  g_signal_connect(view_, "notify::title", G_CALLBACK(notifyTitle), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(webProcessTerminated), this);
}

ShellTestHooks::~ShellTestHooks() {
  // The handlers carry a bare pointer to this object and the view may outlive it, so they go
  // before the reference is given up.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
}

void ShellTestHooks::addScript(WebKitUserContentManager* manager, const std::string& scriptFile) {
  std::ifstream in(scriptFile, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the test script " + scriptFile);
  std::stringstream source;
  source << in.rdbuf();
  // The pattern confines the script to pages under the app's origin; the list must end with a null
  // pointer.
  std::string pattern = AppSchemeHandler::originPrefix() + "*";
  const char* allowList[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allowList, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void ShellTestHooks::notifyTitle(WebKitWebView* view, GParamSpec*, ShellTestHooks* hooks) {
  const char* title = webkit_web_view_get_title(view);
  if (!title) return;
  if (std::strcmp(title, kSnapshotTitle) == 0) {
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 snapshotFinished, hooks);
  } else if (g_str_has_prefix(title, kResultTitlePrefix)) {
    hooks->writeResult(title + std::strlen(kResultTitlePrefix));
  }
}

void ShellTestHooks::snapshotFinished(GObject* view, GAsyncResult* result, gpointer data) {
  auto* hooks = static_cast<ShellTestHooks*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  bool saved = false;
  if (!surface) {
    std::fprintf(stderr, "nuvrel-shell: no snapshot: %s\n", error ? error->message : "");
    g_clear_error(&error);
  } else {
    saved = hooks->snapshotFile_ &&
            cairo_surface_write_to_png(surface, hooks->snapshotFile_->c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
  }
  // Sent on failure too, with detail false, so a page waiting for the event can go on. No snapshot
  // file configured also gives false.
  std::string script = std::string("window.dispatchEvent(new CustomEvent('nuvrel-test:snapshot-saved', {detail: ") +
                       (saved ? "true" : "false") + "}))";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void ShellTestHooks::webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, ShellTestHooks* hooks) {
  // A page whose process is gone can no longer set a title, so the run is ended from here.
  hooks->writeResult(R"({"ok":false,"error":"the web process ended"})");
}

void ShellTestHooks::writeResult(const std::string& resultText) {
  if (resultWritten_) return;
  resultWritten_ = true;
  JSON result = JSON::parse(resultText, nullptr, false);
  // Text that is not JSON is kept as a string: done becomes "done", while {"ok":true} stays an
  // object.
  if (result.is_discarded()) result = resultText;
  const char* uri = webkit_web_view_get_uri(view_);
  JSON record = {{"uri", uri ? uri : ""}, {"result", result}};
  std::ofstream out(resultFile_, std::ios::trunc);
  out << JSONText::serialize(record) << "\n";
  // Closed before the loop is told to quit, so the record is flushed by the time the program moves
  // on.
  out.close();
  gtk_main_quit();
}

}  // namespace nuvrel
