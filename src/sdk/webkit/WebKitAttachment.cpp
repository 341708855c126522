// SPDX-License-Identifier: MIT
#include "sdk/webkit/WebKitAttachment.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "sdk/webkit/EmbeddedScripts.h"
#include "sdk/webkit/PermissionDialog.h"

namespace nuvrel {
namespace {

using JSON = nlohmann::json;

// Writes compact JSON on one line. Invalid UTF-8 is replaced instead of making dump throw, which
// matters because these functions are called from C callbacks.
std::string toText(const JSON& message, bool asciiOnly = false) {
  return message.dump(-1, ' ', asciiOnly, JSON::error_handler_t::replace);
}

void warn(const std::string& line) { std::fprintf(stderr, "nuvrel-webkit: %s\n", line.c_str()); }

// The handler's reply to the message it is handling, made in the message's own context while
// the handler runs: the only time that context is sure to be alive.
void replyWith(WebKitScriptMessageReply* reply, JSCValue* message, const JSON& answer) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), toText(answer).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

WebKitUserScript* addScript(WebKitUserContentManager* manager, WebKitUserScript* script) {
  webkit_user_content_manager_add_script(manager, script);
  return script;
}

}  // namespace

WebKitAttachment::WebKitAttachment(WebKitWebView* view, AllowedOrigins origins, const NuvrelWebKitOptions& options)
    : view_(view),
      manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)))),
      origins_(std::move(origins)) {
  const NuvrelHostOptions& host = *options.host;
  appName_ = options.app_name ? options.app_name : host.bundle_id ? host.bundle_id : "This app";
  onPermission_ = host.on_permission;
  permissionUserData_ = host.permission_user_data;
  onDownloadsUnderWay_ = options.on_downloads_under_way;
  downloadsUserData_ = options.downloads_user_data;
  onEvent_ = options.on_event;
  eventUserData_ = options.event_user_data;
  joinAndInstall([&] { return &SharedHost::join(*this, options); });
}

WebKitAttachment::WebKitAttachment(WebKitWebView* view, AllowedOrigins origins, NuvrelHost* host)
    : view_(view),
      manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)))),
      origins_(std::move(origins)),
      appName_("This app") {
  joinAndInstall([&] { return &SharedHost::join(*this, host); });
}

void WebKitAttachment::joinAndInstall(const std::function<SharedHost*()>& join) {
  try {
    host_ = join();
  } catch (...) {
    g_object_unref(manager_);
    throw;
  }
  installScripts();
  loadHandler_ = g_signal_connect(view_, "load-changed", G_CALLBACK(loadChanged), this);
  allowedPageCommitted_ = origins_.allows(webkit_web_view_get_uri(view_));
}

WebKitAttachment::~WebKitAttachment() {
  // The host first: no message reaches this view once it has left (the last view's leaving
  // frees the host).
  host_->leave(*this, keepDownloads_);
  // A view being finalized has let go of its handlers already.
  if (g_signal_handler_is_connected(view_, loadHandler_)) g_signal_handler_disconnect(view_, loadHandler_);
  g_signal_handler_disconnect(manager_, messageHandler_);
  webkit_user_content_manager_unregister_script_message_handler_in_world(manager_, kHandlerName, kWorldName);
  // Only ours: the app's own scripts in the manager stay.
  for (WebKitUserScript* script : {relayScript_, pageScript_}) {
    webkit_user_content_manager_remove_script(manager_, script);
    webkit_user_script_unref(script);
  }
  g_object_unref(manager_);
}

std::string WebKitAttachment::gated(const char* source) const {
  // Checked at document start, before any script of the page runs: only the top frame of an
  // allowed origin runs the source.
  std::string script = "(() => {\nconst allowed = " + toText(JSON(origins_.origins()), true) +
                       ";\nif (window !== window.top || !allowed.includes(location.protocol + '//' + location.host)) "
                       "return;\n";
  script += source;
  script += "\n})();\n";
  return script;
}

void WebKitAttachment::installScripts() {
  std::string relay = gated(relayScriptSource());
  relayScript_ = addScript(manager_, webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                      kWorldName, nullptr, nullptr));
  std::string page = gated(nuvrelScriptSource());
  pageScript_ = addScript(manager_, webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                           nullptr));

  std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  messageHandler_ = g_signal_connect(manager_, signal.c_str(), G_CALLBACK(scriptMessageWithReplyReceived), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kHandlerName, kWorldName);
}

gboolean WebKitAttachment::scriptMessageWithReplyReceived(WebKitUserContentManager*, JSCValue* value,
                                                          WebKitScriptMessageReply* reply,
                                                          WebKitAttachment* attachment) {
  attachment->receive(value, reply);
  // TRUE ends the signal here; no later handler gets the message.
  return TRUE;
}

void WebKitAttachment::loadChanged(WebKitWebView* view, WebKitLoadEvent event, WebKitAttachment* attachment) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  ++attachment->pageNumber_;
  attachment->allowedPageCommitted_ = attachment->origins_.allows(webkit_web_view_get_uri(view));
}

void WebKitAttachment::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The scripts run only in allowed top-level pages; this holds all the same should a page of
  // another origin reach the handler. Left unanswered, the message gets `undefined`.
  if (!allowedPageCommitted_ || !origins_.allows(webkit_web_view_get_uri(view_))) {
    warn("dropped a message from a page of an origin that is not allowed");
    return;
  }
  if (!jsc_value_is_string(value)) {
    replyWith(reply, value,
              JSON{{"type", "error"}, {"code", "INVALID_MESSAGE"}, {"message", "A bridge message must be JSON text"}});
    return;
  }
  char* raw = jsc_value_to_string(value);
  std::string text(raw ? raw : "");
  g_free(raw);

  JSON message = JSON::parse(text, nullptr, false);
  const JSON callId = message.is_object() ? message.value("callId", JSON()) : JSON();
  if (!message.is_object() || message.value("type", JSON()) != "call" || !callId.is_string() ||
      callId.get<std::string>().empty()) {
    // No call to answer later: the host's "error" could not be told apart from another's.
    replyWith(reply, value,
              JSON{{"type", "error"},
                   {"code", "INVALID_MESSAGE"},
                   {"message", "A bridge message must be a call with a callId"}});
    return;
  }
  std::string ours = host_->nextCallId();
  open_[ours] = OpenCall{callId.get<std::string>(), pageNumber_};
  message["callId"] = ours;
  const JSON method = message.value("method", JSON());
  text = toText(message);
  host_->post(*this, ours, method.is_string() ? method.get<std::string>() : std::string(), text);
  // Taken: the answer follows as a message to the page.
  replyWith(reply, value, JSON{{"type", "accepted"}});
}

void WebKitAttachment::answer(JSON message) {
  const JSON callId = message.value("callId", JSON());
  auto found = callId.is_string() ? open_.find(callId.get<std::string>()) : open_.end();
  if (found == open_.end()) {
    warn("an answer for no open call: " + toText(message));
    return;
  }
  OpenCall call = std::move(found->second);
  open_.erase(found);
  if (call.page != pageNumber_) return;  // its page is gone, and its promise with it
  message["callId"] = call.scriptCallId;
  sendToPage(toText(message));
}

void WebKitAttachment::sendToPage(const std::string& text) {
  if (!allowedPageCommitted_) return;
  // The text as a script string literal, ASCII only so that no line separator can end it.
  std::string script = "window.__nuvrelDeliver && window.__nuvrelDeliver(" + toText(JSON(text), true) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kWorldName, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebKitAttachment::rejectOpenCalls() {
  for (const auto& [ours, call] : open_) {
    if (call.page != pageNumber_) continue;
    sendToPage(toText(JSON{{"type", "reject"},
                           {"callId", call.scriptCallId},
                           {"code", "UNAVAILABLE"},
                           {"message", "Nuvrel was taken off this page before it answered"}}));
  }
  open_.clear();
}

void WebKitAttachment::tell(const std::string& text) {
  sendToPage(text);
  if (onEvent_) onEvent_(view_, text.c_str(), text.size(), eventUserData_);
}

void WebKitAttachment::tellDownloadsUnderWay(size_t underWay) {
  if (onDownloadsUnderWay_) onDownloadsUnderWay_(view_, static_cast<guint>(underWay), downloadsUserData_);
}

void WebKitAttachment::askPermission(NuvrelPermissionRequest* request, const char* bundleId) {
  if (onPermission_) return onPermission_(request, bundleId, permissionUserData_);
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view_));
  GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  PermissionDialog::ask(parent, appName_,
                        [request](bool allowed) { nuvrel_permission_request_answer(request, allowed ? 1 : 0); });
}

}  // namespace nuvrel
