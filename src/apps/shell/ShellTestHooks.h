// SPDX-License-Identifier: MIT
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

namespace nuvrel {

// Test-only hooks, on when nuvrel-shell is given --test-result-file. The page drives them
// through its title, which nothing but the top frame can set:
//   "nuvrel-test:snapshot"        saves the visible view as a PNG to --test-snapshot-file, then
//                                 fires the window event "nuvrel-test:snapshot-saved"
//                                 (detail: true when the file was written)
//   "nuvrel-test:snapshot:<NAME>" the same into the snapshot file's name with "-<NAME>" before its
//                                 extension (NAME: letters, digits, "-" and "_"), so that one run
//                                 can keep several
//   "nuvrel-test:result:<JSON>"   writes {"uri": <the page's URI>, "result": <JSON>} to the
//                                 result file and ends the shell
//   "nuvrel-test:close:later"     closes the window as its close button does, and gives the close
//   "nuvrel-test:close:cancel"    question, if it is asked, that answer (no result is written)
//   "nuvrel-test:close:background"
//   "nuvrel-test:detach"          takes Nuvrel off the view (nuvrel_webkit_detach, downloads
//                                 cancelled), then fires the window event "nuvrel-test:detached"
//   "nuvrel-test:attach"          attaches it again as at the start, then fires
//                                 "nuvrel-test:attached" (detail: true when it was attached)
//   "nuvrel-test:relay-replies"   counts, from then on, the messages Nuvrel's relay posts to its
//                                 handler and the replies the handler gave them, and fires
//                                 "nuvrel-test:relay-replies" (detail: {"posted": N,
//                                 "replied": N} so far, null when the page has no relay)
// A web process that dies writes a failed result. --test-script adds a script to app pages
// (at document end), for tests that drive an app made without hooks. The page's console goes to
// standard output meanwhile (a PageConsole, made by the shell), to help read a failed run, and
// so does the text of every message dialog as it is shown, and again whenever it changes:
//   nuvrel-test: dialog "<window title>": <its text>
class ShellTestHooks {
 public:
  static constexpr const char* kSnapshotTitle = "nuvrel-test:snapshot";
  static constexpr const char* kResultTitlePrefix = "nuvrel-test:result:";
  static constexpr const char* kCloseTitlePrefix = "nuvrel-test:close:";
  static constexpr const char* kDetachTitle = "nuvrel-test:detach";
  static constexpr const char* kAttachTitle = "nuvrel-test:attach";
  static constexpr const char* kRelayRepliesTitle = "nuvrel-test:relay-replies";

  // Attaches Nuvrel to the view as the shell did at its start; false when it could not.
  using Attach = std::function<bool()>;

  ShellTestHooks(WebKitWebView* view, std::string resultFile, std::optional<std::string> snapshotFile, Attach attach);
  ~ShellTestHooks();
  ShellTestHooks(const ShellTestHooks&) = delete;
  ShellTestHooks& operator=(const ShellTestHooks&) = delete;

  // Adds the test script to app pages. Throws std::runtime_error when it cannot be read.
  static void addScript(WebKitUserContentManager* manager, const std::string& scriptFile);

 private:
  static void notifyTitle(WebKitWebView* view, GParamSpec* property, ShellTestHooks* hooks);
  static void webProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   ShellTestHooks* hooks);
  struct Snapshot;
  static void snapshotFinished(GObject* view, GAsyncResult* result, gpointer snapshot);
  static gboolean widgetMapped(GSignalInvocationHint* hint, guint count, const GValue* values, gpointer hooks);
  static void printDialog(GObject* dialog);
  static void dialogTextChanged(GObject* dialog, GParamSpec* property, gpointer);

  void writeResult(const std::string& resultText);
  // Fires the window event `name` in the page's own world, with `detail` (JSON text).
  static void tellPage(WebKitWebView* view, const char* name, const std::string& detail);
  static void relayRepliesCounted(GObject* view, GAsyncResult* result, gpointer);
  // The file that the snapshot named `name` (empty: the plain one) goes to; nothing for no file.
  std::optional<std::string> snapshotPath(const std::string& name) const;
  static gboolean answerCloseQuestion(gpointer question);

  WebKitWebView* view_;
  std::string resultFile_;
  std::optional<std::string> snapshotFile_;
  Attach attach_;
  bool resultWritten_ = false;
  // The response the close question gets (ShellWindow::kFinishLater, ...); 0: none.
  int closeAnswer_ = 0;
  guint mapSignal_ = 0;
  gulong mapHook_ = 0;
};

}  // namespace nuvrel
