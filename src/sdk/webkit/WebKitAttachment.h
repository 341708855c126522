// SPDX-License-Identifier: MIT
#pragma once

#include <nuvrel/nuvrel-webkit.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/webkit/AllowedOrigins.h"
#include "sdk/webkit/SharedHost.h"

namespace nuvrel {

// Nuvrel in one web view: the scripts and the message channel in the view's content manager, its
// share of the process's host (SharedHost, on the view's main context, through libnuvrel's C API),
// and the view's open calls. Lives as long as the view (it is the view's object data) or until it
// is detached. Main thread only.
//
// The message handler answers each call within the handler, at once: with an error when it
// refuses the call, else with an acknowledgement. The call's answer comes later the way events
// go, evaluated in the relay's world, and the relay hands it to the page. No script value or
// context of the view is kept past a handler: the view may drop its script context whenever it
// has been idle a while.
//
// The script's callId is swapped for one of ours while the call is open, so that ids of a
// reloaded page can never meet those of the page before it; an answer to a page that is gone
// goes nowhere.
class WebKitAttachment {
 public:
  static constexpr const char* kWorldName = "nuvrel";
  static constexpr const char* kHandlerName = "nuvrel";
  static constexpr const char* kDataKey = "nuvrel-webkit-attachment";

  // `options` as this library knows them, `options.host` set. Throws std::runtime_error (the host
  // could not be made, or the process's host has other options).
  WebKitAttachment(WebKitWebView* view, AllowedOrigins origins, const NuvrelWebKitOptions& options);
  // On the app's own host (SharedHost::join with a host): its permission questions are the app's.
  WebKitAttachment(WebKitWebView* view, AllowedOrigins origins, NuvrelHost* host);
  // Takes everything it added off the view and its content manager: the scripts, the message
  // handler, the signal handlers. Also while the view is being finalized.
  ~WebKitAttachment();
  WebKitAttachment(const WebKitAttachment&) = delete;
  WebKitAttachment& operator=(const WebKitAttachment&) = delete;

  WebKitWebView* view() const { return view_; }
  // The host's: every view's.
  size_t runningDownloads() const { return host_->runningDownloads(); }
  // The destructor then leaves the running downloads for a later run's recoverDownloads.
  void keepDownloads() { keepDownloads_ = true; }
  // Before a detach while the view lives on: the page's open calls reject, no answer coming.
  void rejectOpenCalls();

  // From the host: the answer to one of this view's calls; an event (as JSON text).
  void answer(nlohmann::json message);
  void tell(const std::string& text);
  // From the host: the number of its downloads under way has changed; to the app's callback.
  void tellDownloadsUnderWay(size_t underWay);
  // From the host: a permission question for a call of this view's, to the app's on_permission
  // or else to the dialog over the view's window.
  void askPermission(NuvrelPermissionRequest* request, const char* bundleId);

 private:
  struct OpenCall {
    std::string scriptCallId;
    // The page it came from (pageNumber_ when it was made).
    uint64_t page = 0;
  };

  static gboolean scriptMessageWithReplyReceived(WebKitUserContentManager* manager, JSCValue* value,
                                                 WebKitScriptMessageReply* reply, WebKitAttachment* attachment);
  static void loadChanged(WebKitWebView* view, WebKitLoadEvent event, WebKitAttachment* attachment);

  // The end of both constructors: joins the host with `join` (letting go of what the
  // constructor took when it throws), then puts the page scripts in the view.
  void joinAndInstall(const std::function<SharedHost*()>& join);
  void installScripts();
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  // Hands one message (an answer or an event, as JSON text) to the relay of the page shown.
  void sendToPage(const std::string& text);
  std::string gated(const char* source) const;

  WebKitWebView* view_;
  WebKitUserContentManager* manager_;
  AllowedOrigins origins_;
  std::string appName_;
  // The app's own permission callback for this view; none: the dialog.
  NuvrelPermissionCallback onPermission_ = nullptr;
  void* permissionUserData_ = nullptr;
  // The app's callback for the host's downloads under way, if any.
  NuvrelWebKitDownloadsCallback onDownloadsUnderWay_ = nullptr;
  void* downloadsUserData_ = nullptr;
  // The app's callback for the events, if any.
  NuvrelWebKitEventCallback onEvent_ = nullptr;
  void* eventUserData_ = nullptr;
  SharedHost* host_ = nullptr;
  WebKitUserScript* relayScript_ = nullptr;
  WebKitUserScript* pageScript_ = nullptr;
  gulong messageHandler_ = 0;
  gulong loadHandler_ = 0;
  bool keepDownloads_ = false;
  bool allowedPageCommitted_ = false;
  // Counts the pages committed in the view.
  uint64_t pageNumber_ = 0;
  std::map<std::string, OpenCall> open_;
};

}  // namespace nuvrel
