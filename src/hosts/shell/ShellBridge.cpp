/*
 * Passes JSON messages between the page and a handler, and pairs each answer with the script
 * message waiting for it. receive parks a call's reply in pending_ under a fresh id and hands the
 * text on; send brings the answer back through the main queue, where deliver finds the parked
 * reply. A synchronous error skips the queue. The object must be owned by a shared_ptr, or the
 * weak reference taken in send is empty and queued messages vanish. Messages are dropped until
 * attach has set the view and an app page has been committed.
 */
#include "hosts/shell/ShellBridge.h"

#include <cstdio>

#include "hosts/shell/AppSchemeHandler.h"
#include "hosts/shell/EmbeddedScripts.h"
#include "platform/JSONText.h"

namespace nuvrel {
namespace {

void warn(const std::string& line) { std::fprintf(stderr, "nuvrel-shell: %s\n", line.c_str()); }

}  // namespace

ShellBridge::ShellBridge(DispatchQueueRef mainQueue) : mainQueue_(std::move(mainQueue)) {}

ShellBridge::~ShellBridge() {
  // Calls still open are released without an answer. Each entry owns one reference to its reply
  // and one to its context.
  for (auto& [callId, pending] : pending_) {
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  if (manager_) {
    g_signal_handlers_disconnect_by_data(manager_, this);
    g_object_unref(manager_);
  }
  // Null when the view died first, since the weak pointer has then cleared it.
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
}

void ShellBridge::install(WebKitUserContentManager* manager) {
  manager_ = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager));
  std::string pattern = AppSchemeHandler::originPrefix() + "*";
  const char* allowList[] = {pattern.c_str(), nullptr};

  WebKitUserScript* relay =
      webkit_user_script_new_for_world(relayScriptSource(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorldName, allowList, nullptr);
  webkit_user_content_manager_add_script(manager, relay);
  webkit_user_script_unref(relay);

  WebKitUserScript* page = webkit_user_script_new(nuvrelScriptSource(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(manager, page);
  webkit_user_script_unref(page);

  std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  // Connected before the registration below, so that the first message already finds its receiver.
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(scriptMessageWithReplyReceived), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, kWorldName);
}

void ShellBridge::attach(WebKitWebView* view) {
  view_ = view;
  // GObject sets view_ to null when the view goes away; receive and deliver test for that.
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  g_signal_connect(view, "load-changed", G_CALLBACK(loadChanged), this);
}

gboolean ShellBridge::scriptMessageWithReplyReceived(WebKitUserContentManager*, JSCValue* value,
                                                     WebKitScriptMessageReply* reply, ShellBridge* bridge) {
  bridge->receive(value, reply);
  // TRUE ends the signal's emission. The answer may come later, because receive takes a reference
  // to the reply of each call it parks.
  return TRUE;
}

void ShellBridge::loadChanged(WebKitWebView* view, WebKitLoadEvent event, ShellBridge* bridge) {
  // Until the commit, the old page is still the one in the view, while the view's URI may already
  // name the new one. That is why receive checks both this flag and the URI.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  bridge->appPageCommitted_ = AppSchemeHandler::isAppURI(webkit_web_view_get_uri(view));
}

void ShellBridge::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The handler exists only in the relay's world of app pages; this guards against a page of
  // another origin in the top frame all the same. Left unanswered, the message gets `undefined`.
  if (!view_ || !appPageCommitted_ || !AppSchemeHandler::isAppURI(webkit_web_view_get_uri(view_))) {
    warn("dropped a message from a page that is not the app's");
    return;
  }
  JSCContext* context = jsc_value_get_context(value);
  if (!jsc_value_is_string(value)) {
    replyWith(reply, context, JSON{{"type", "error"}, {"message", "A bridge message must be JSON text"}});
    return;
  }
  char* raw = jsc_value_to_string(value);
  std::string text(raw ? raw : "");
  g_free(raw);

  // With exceptions off, bad JSON gives a discarded value. It is no object, so the text goes to
  // the handler unchanged and without an open call.
  JSON message = JSON::parse(text, nullptr, false);
  std::string callId;
  if (message.is_object() && message.value("type", JSON()) == "call") {
    const JSON& id = message.value("callId", JSON());
    if (id.is_string() && !id.get<std::string>().empty()) {
      // If the script sends callId "7" as the first call, the handler sees "shell-1" and pending_
      // keeps "7" under that key. A missing, empty or non-string callId is passed on as it is,
      // with nothing parked.
      callId = "shell-" + std::to_string(nextCallNumber_++);
      pending_[callId] = PendingReply{id.get<std::string>(), webkit_script_message_reply_ref(reply),
                                      JSC_CONTEXT(g_object_ref(context))};
      message["callId"] = callId;
      text = JSONText::serialize(message);
    }
  }
  if (!handler_) return;
  // Answers come back through `send`; only an "error" (a message the router could not take as a
  // call) comes while we wait, and it belongs to this reply.
  currentReply_ = reply;
  currentContext_ = context;
  currentCallId_ = callId;
  // The handler may call send before it returns. The three current fields are borrowed for just
  // that time, and are cleared afterwards so that a later error cannot reach this reply.
  handler_(text);
  currentReply_ = nullptr;
  currentContext_ = nullptr;
  currentCallId_.clear();
}

void ShellBridge::send(const JSON& message) {
  // isCurrent comes first, so that other threads do not read currentReply_, which the main thread
  // changes.
  if (mainQueue_->isCurrent() && currentReply_ && message.is_object() && message.value("type", JSON()) == "error") {
    replyWith(currentReply_, currentContext_, message);
    // A second error during the same handler call now takes the queue and ends as a warning in
    // deliver.
    currentReply_ = nullptr;
    // The error settles the call, so its entry goes too. For a message that is no call the id is
    // empty and matches nothing, as every key starts with "shell-".
    auto open = pending_.find(currentCallId_);
    if (open != pending_.end()) {
      webkit_script_message_reply_unref(open->second.reply);
      g_object_unref(open->second.context);
      pending_.erase(open);
    }
    return;
  }
  // A queued message does not keep the bridge alive; if the bridge is gone when its turn comes,
  // the message is dropped.
  std::weak_ptr<ShellBridge> weak = weak_from_this();
  mainQueue_->async([weak, message] {
    if (auto self = weak.lock()) self->deliver(message);
  });
}

void ShellBridge::deliver(const JSON& message) {
  if (!message.is_object()) return;
  const JSON type = message.value("type", JSON());
  if (type == "resolve" || type == "reject") {
    const JSON callId = message.value("callId", JSON());
    auto open = callId.is_string() ? pending_.find(callId.get<std::string>()) : pending_.end();
    // A second answer to the same call ends here, since the first one erased the entry.
    if (open == pending_.end()) {
      warn("an answer for no open call: " + JSONText::serialize(message));
      return;
    }
    JSON answer = message;
    answer["callId"] = open->second.scriptCallId;
    // A reject also travels as an ordinary return value; its type field tells it from a resolve.
    replyWith(open->second.reply, open->second.context, answer);
    webkit_script_message_reply_unref(open->second.reply);
    g_object_unref(open->second.context);
    pending_.erase(open);
  } else if (type == "event") {
    // Events are not kept for later: without a committed app page they are lost.
    if (!view_ || !appPageCommitted_) return;
    // The text as a script string literal, ASCII only so that no line separator can end it.
    std::string script = "window.__nuvrelDeliver(" + JSONText::serializeASCII(JSON(JSONText::serialize(message))) + ")";
    // The message was serialized twice: once to JSON text, then that text to a quoted literal, so
    // {"a":1} is passed as "{\"a\":1}".
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kWorldName, nullptr,
                                        nullptr, nullptr, nullptr);
  } else {
    warn(JSONText::serialize(message));
  }
}

// Drops no reference to the reply or the context; callers that own them release them afterwards.
void ShellBridge::replyWith(WebKitScriptMessageReply* reply, JSCContext* context, const JSON& message) {
  JSCValue* value = jsc_value_new_string(context, JSONText::serialize(message).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace nuvrel
