#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Bridge.h"
#include "platform/Dispatch.h"

namespace nuvrel {

// Carries bridge messages between the app's top-level page and the router.
//
// The native handler "nuvrel" lives in the isolated script world "nuvrel", where only the relay
// script runs; the relay and nuvrel.js are injected at document start into the top frame, and
// only for pages of the app's origin. Messages are JSON text. A call is answered through the
// reply of its script message; events are evaluated into the relay's world. A message that
// arrives while the committed page is not the app's is dropped unanswered.
//
// The script's callId is swapped for one of ours while the call is open, so ids can never
// collide (a reloaded page starts its count again while the old page's calls may still settle).
class ShellBridge : public std::enable_shared_from_this<ShellBridge> {
 public:
  using Handler = std::function<void(std::string_view message)>;

  static constexpr const char* kWorldName = "nuvrel";
  static constexpr const char* kHandlerName = "nuvrel";

  // `mainQueue` runs on the thread of the GTK main loop.
  explicit ShellBridge(DispatchQueueRef mainQueue);
  ~ShellBridge();

  // Adds the scripts and the handler to the content manager of the view about to be made.
  void install(WebKitUserContentManager* manager);
  // The view the page runs in; held weakly (the window owns it).
  void attach(WebKitWebView* view);

  // Where incoming messages go (the router's handleMessage). Called on the main thread.
  void setHandler(Handler handler) { handler_ = std::move(handler); }

  // An outgoing message (resolve, reject, event, error). Callable from any thread.
  void send(const JSON& message);

 private:
  struct PendingReply {
    std::string scriptCallId;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
  };

  static gboolean scriptMessageWithReplyReceived(WebKitUserContentManager* manager, JSCValue* value,
                                                 WebKitScriptMessageReply* reply, ShellBridge* bridge);
  static void loadChanged(WebKitWebView* view, WebKitLoadEvent event, ShellBridge* bridge);

  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver(const JSON& message);
  static void replyWith(WebKitScriptMessageReply* reply, JSCContext* context, const JSON& message);

  DispatchQueueRef mainQueue_;
  Handler handler_;
  WebKitUserContentManager* manager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool appPageCommitted_ = false;
  uint64_t nextCallNumber_ = 1;
  std::map<std::string, PendingReply> pending_;
  // While a message is handed to the router: where a synchronous "error" answer goes, and the
  // open call it stands for (empty for a message that is no call).
  WebKitScriptMessageReply* currentReply_ = nullptr;
  JSCContext* currentContext_ = nullptr;
  std::string currentCallId_;
};

}  // namespace nuvrel
