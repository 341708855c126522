// SPDX-License-Identifier: MIT
#include "apps/shell/ShellTestHooks.h"

#include <gtk/gtk.h>
#include <nuvrel/nuvrel-webkit.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "apps/shell/AppSchemeHandler.h"
#include "apps/shell/ShellWindow.h"

namespace nuvrel {

namespace {

using JSON = nlohmann::json;

// One line of JSON text; bytes that are not UTF-8 become U+FFFD.
std::string serialized(const JSON& value) { return value.dump(-1, ' ', false, JSON::error_handler_t::replace); }

// Runs in Nuvrel's script world (the relay's): wraps its message handler's postMessage, once, to
// count the messages and the replies they got; gives the counts as JSON text.
constexpr const char* kCountRelayReplies = R"((() => {
  const handler = window.webkit.messageHandlers.nuvrel;
  if (!window.__nuvrelTestReplies) {
    const counts = { posted: 0, replied: 0 };
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (message) => {
      ++counts.posted;
      const reply = post(message);
      reply.then(() => ++counts.replied, () => ++counts.replied);
      return reply;
    };
    window.__nuvrelTestReplies = counts;
  }
  return JSON.stringify(window.__nuvrelTestReplies);
})())";

}  // namespace

// Takes its own reference on the view, so view_ stays usable until the destructor gives it back.
// After this, work arrives by signal: a title change is read as a command in notifyTitle, the end
// of the web process goes to writeResult, and a widget being mapped goes to widgetMapped. The
// callbacks hold the raw `this`, so the object must stay at one address and undo these connections
// before it goes.
ShellTestHooks::ShellTestHooks(WebKitWebView* view, std::string resultFile, std::optional<std::string> snapshotFile,
                               Attach attach)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
      resultFile_(std::move(resultFile)),
      snapshotFile_(std::move(snapshotFile)),
      attach_(std::move(attach)) {
  g_signal_connect(view_, "notify::title", G_CALLBACK(notifyTitle), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(webProcessTerminated), this);
  // Every widget's "map": a dialog is shown by code that is not the shell's.
  mapSignal_ = g_signal_lookup("map", GTK_TYPE_WIDGET);
  // The hook sits on the signal itself, not on one widget, so its id is kept: only that id can
  // take it off again.
  mapHook_ = g_signal_add_emission_hook(mapSignal_, 0, widgetMapped, this, nullptr);
}

// The emission hook does not belong to the view, so disconnecting by data would leave it calling
// widgetMapped with a dead pointer; it is removed by id. The view's reference goes last because
// the handlers are disconnected from it.
ShellTestHooks::~ShellTestHooks() {
  g_signal_remove_emission_hook(mapSignal_, mapHook_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
}

void ShellTestHooks::addScript(WebKitUserContentManager* manager, const std::string& scriptFile) {
  std::ifstream in(scriptFile, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the test script " + scriptFile);
  std::stringstream source;
  source << in.rdbuf();
  std::string pattern = AppSchemeHandler::originPrefix() + "*";
  // The list ends at nullptr. The script runs only where the page's URI matches the app's origin
  // and, with INJECT_TOP_FRAME, not in the frames inside such a page.
  const char* allowList[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allowList, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager keeps its own reference; this gives back the one from webkit_user_script_new.
  webkit_user_script_unref(script);
}

// Carries the target file across the asynchronous snapshot: notifyTitle creates it and
// snapshotFinished frees it. Without a path the snapshot still runs, and the page is told false.
struct ShellTestHooks::Snapshot {
  std::optional<std::string> path;
};

// With the snapshot file /tmp/shot.png, the name "menu" gives /tmp/shot-menu.png and an empty name
// gives /tmp/shot.png. A name of 65 characters gives nothing.
std::optional<std::string> ShellTestHooks::snapshotPath(const std::string& name) const {
  if (!snapshotFile_) return std::nullopt;
  if (name.empty()) return snapshotFile_;
  if (name.size() > 64) return std::nullopt;
  // The name comes from the page. Refusing "/" and "." keeps the result in the snapshot file's own
  // folder.
  for (char c : name) {
    // The cast is needed where char is signed: std::isalnum is undefined for the negative value
    // that a byte of a non-ASCII character would have.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
  }
  std::filesystem::path file(*snapshotFile_);
  std::filesystem::path named = file.parent_path() / (file.stem().string() + "-" + name + file.extension().string());
  return named.string();
}

// Compares the new title with each command in turn; a title that matches none is an ordinary title
// and does nothing.
void ShellTestHooks::notifyTitle(WebKitWebView* view, GParamSpec*, ShellTestHooks* hooks) {
  const char* title = webkit_web_view_get_title(view);
  if (!title) return;
  bool plain = std::strcmp(title, kSnapshotTitle) == 0;
  size_t prefix = std::strlen(kSnapshotTitle);
  // title[prefix] is read only after the first 20 characters matched, so at worst it is the
  // closing NUL. "nuvrel-test:snapshot:menu" has its colon at index 20 and its name from 21;
  // "nuvrel-test:snapshots" is no command.
  if (plain || (std::strncmp(title, kSnapshotTitle, prefix) == 0 && title[prefix] == ':')) {
    auto* snapshot = new Snapshot{hooks->snapshotPath(plain ? "" : title + prefix + 1)};
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 snapshotFinished, snapshot);
  } else if (g_str_has_prefix(title, kResultTitlePrefix)) {
    hooks->writeResult(title + std::strlen(kResultTitlePrefix));
  } else if (std::strcmp(title, kDetachTitle) == 0) {
    nuvrel_webkit_detach(view, FALSE);
    tellPage(view, "nuvrel-test:detached", "true");
  } else if (std::strcmp(title, kAttachTitle) == 0) {
    // An empty attach_ is reported as false; calling an empty std::function would throw.
    tellPage(view, "nuvrel-test:attached", hooks->attach_ && hooks->attach_() ? "true" : "false");
  } else if (std::strcmp(title, kRelayRepliesTitle) == 0) {
    webkit_web_view_evaluate_javascript(view, kCountRelayReplies, -1, "nuvrel", nullptr, nullptr, relayRepliesCounted,
                                        nullptr);
  } else if (g_str_has_prefix(title, kCloseTitlePrefix)) {
    const char* answer = title + std::strlen(kCloseTitlePrefix);
    // Set before the window is asked to close, so that widgetMapped finds it when the question
    // appears. An unknown answer gives 0: the window is still asked to close, but the question is
    // left unanswered.
    hooks->closeAnswer_ = std::strcmp(answer, "later") == 0        ? ShellWindow::kFinishLater
                          : std::strcmp(answer, "cancel") == 0     ? ShellWindow::kCancelDownloads
                          : std::strcmp(answer, "background") == 0 ? ShellWindow::kKeepInBackground
                                                                   : 0;
    // For a view outside any window this returns a widget that is not a window, hence the check.
    // gtk_window_close goes through "delete-event", so ShellWindow::deleteEvent still decides.
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(top)) gtk_window_close(GTK_WINDOW(top));
  }
}

// Takes no pointer to the hooks, only the Snapshot, so it does not depend on their still being
// there. The unique_ptr frees the Snapshot on each path.
void ShellTestHooks::snapshotFinished(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Snapshot> snapshot(static_cast<Snapshot*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  bool saved = false;
  if (!surface) {
    std::fprintf(stderr, "nuvrel-shell: no snapshot: %s\n", error ? error->message : "");
    g_clear_error(&error);
  } else {
    saved = snapshot->path && cairo_surface_write_to_png(surface, snapshot->path->c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
  }
  // Sent after a failure too, so that a test waiting for the event gets an answer.
  std::string script = std::string("window.dispatchEvent(new CustomEvent('nuvrel-test:snapshot-saved', {detail: ") +
                       (saved ? "true" : "false") + "}))";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// Both strings are pasted into the script as they are: `name` must hold no apostrophe, and
// `detail` must be a JavaScript expression, such as true or {"posted":2,"replied":1}. The script's
// own outcome is not looked at.
void ShellTestHooks::tellPage(WebKitWebView* view, const char* name, const std::string& detail) {
  std::string script = std::string("window.dispatchEvent(new CustomEvent('") + name + "', {detail: " + detail + "}))";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}


// The counting script returns its counts as a string, which is itself an object literal and so can
// serve as the event's detail. If the script throws because there is no handler, there is no
// string and the detail stays null.
void ShellTestHooks::relayRepliesCounted(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string detail = "null";
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    detail = text ? text : "null";
    g_free(text);
  }
  g_clear_error(&error);
  if (value) g_object_unref(value);
  tellPage(WEBKIT_WEB_VIEW(view), kRelayRepliesTitle, detail);
}

// Runs for each widget mapped in the process, so it returns early for whatever is not a message
// dialog. Returning FALSE would remove the hook.
gboolean ShellTestHooks::widgetMapped(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  auto* hooks = static_cast<ShellTestHooks*>(data);
  // The first value of an emission is the object that emitted the signal.
  auto* widget = count > 0 ? static_cast<GObject*>(g_value_get_object(&values[0])) : nullptr;
  if (!widget || !GTK_IS_MESSAGE_DIALOG(widget)) return TRUE;
  printDialog(widget);
  // Connected once: a dialog mapped again keeps its one handler.
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(dialogTextChanged), nullptr);
  g_signal_connect(widget, "notify::text", G_CALLBACK(dialogTextChanged), nullptr);
  // The name tells the close question from other message dialogs; ShellWindow has to set it before
  // showing the dialog.
  if (hooks->closeAnswer_ != 0 &&
      std::strcmp(gtk_widget_get_name(GTK_WIDGET(widget)), ShellWindow::kCloseQuestionName) == 0) {
    // Answered once the map is over, as a click would be; the dialog's data is all it needs.
    g_object_set_data(widget, "nuvrel-test-answer", GINT_TO_POINTER(hooks->closeAnswer_));
    // The idle callback owns this reference, since the dialog may be destroyed before it runs.
    g_idle_add(answerCloseQuestion, g_object_ref(widget));
  }
  return TRUE;  // stays for the next one
}

// g_object_get hands out a copy of the text, which is freed here; the title belongs to the window
// and is not.
void ShellTestHooks::printDialog(GObject* dialog) {
  char* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
  std::string line = "nuvrel-test: dialog " + serialized(JSON(title ? title : "")) + ": " + (text ? text : "");
  g_free(text);
  std::printf("%s\n", line.c_str());
  // Standard output is usually fully buffered when it is not a terminal; flushing lets a reader
  // see the line at once.
  std::fflush(stdout);
}

void ShellTestHooks::dialogTextChanged(GObject* dialog, GParamSpec*, gpointer) { printDialog(dialog); }

// A dialog already answered or destroyed is no longer visible and gets no response, but the
// reference from widgetMapped is released either way.
gboolean ShellTestHooks::answerCloseQuestion(gpointer question) {
  int answer = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(question), "nuvrel-test-answer"));
  if (gtk_widget_get_visible(GTK_WIDGET(question))) gtk_dialog_response(GTK_DIALOG(question), answer);
  g_object_unref(question);
  return G_SOURCE_REMOVE;
}

// A dead web process can set no more titles, so without this the run would wait for a result that
// never comes.
void ShellTestHooks::webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, ShellTestHooks* hooks) {
  hooks->writeResult(R"({"ok":false,"error":"the web process ended"})");
}

// The first result wins: once one is being written, a later title or the end of the web process
// changes nothing.
void ShellTestHooks::writeResult(const std::string& resultText) {
  if (resultWritten_) return;
  resultWritten_ = true;
  // Parsing without exceptions: text that is not JSON comes back discarded and is kept as a
  // string. {"ok":true} is recorded as an object, oops as "oops".
  JSON result = JSON::parse(resultText, nullptr, false);
  if (result.is_discarded()) result = resultText;
  const char* uri = webkit_web_view_get_uri(view_);
  JSON record = {{"uri", uri ? uri : ""}, {"result", result}};
  std::ofstream out(resultFile_, std::ios::trunc);
  out << serialized(record) << "\n";
  // Closed before the application is told to quit, so the file is complete by the time the shell
  // ends.
  out.close();
  if (GApplication* application = g_application_get_default()) g_application_quit(application);
}

}  // namespace nuvrel
