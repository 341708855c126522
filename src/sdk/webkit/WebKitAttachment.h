#pragma once

#include <nuvrel/nuvrel-webkit.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sdk/webkit/AllowedOrigins.h"

namespace nuvrel {

// Nuvrel in one web view: the scripts and the message channel in the view's content manager, a
// host on the view's main context (through libnuvrel's C API), and the open calls' replies.
// Lives as long as the view (it is the view's object data). Main thread only.
//
// The script's callId is swapped for one of ours while the call is open, so that ids of a
// reloaded page can never meet those of the page before it.
class WebKitAttachment {
 public:
  static constexpr const char* kWorldName = "nuvrel";
  static constexpr const char* kHandlerName = "nuvrel";
  static constexpr const char* kDataKey = "nuvrel-webkit-attachment";

  // Throws std::runtime_error (the host could not be made).
  WebKitAttachment(WebKitWebView* view, AllowedOrigins origins, const NuvrelWebKitOptions& options);
  ~WebKitAttachment();
  WebKitAttachment(const WebKitAttachment&) = delete;
  WebKitAttachment& operator=(const WebKitAttachment&) = delete;

  size_t runningDownloads() const { return nuvrel_host_running_downloads(host_); }
  // The destructor then leaves the running downloads for a later run's recoverDownloads.
  void keepDownloads() { keepDownloads_ = true; }

 private:
  struct PendingReply {
    std::string scriptCallId;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
  };

  static gboolean scriptMessageWithReplyReceived(WebKitUserContentManager* manager, JSCValue* value,
                                                 WebKitScriptMessageReply* reply, WebKitAttachment* attachment);
  static void loadChanged(WebKitWebView* view, WebKitLoadEvent event, WebKitAttachment* attachment);
  static void messageReceived(const char* message, size_t length, void* attachment);
  static void permissionRequested(NuvrelPermissionRequest* request, const char* bundleId, void* attachment);

  void installScripts();
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver(const std::string& text);
  std::string gated(const char* source) const;

  WebKitWebView* view_;
  WebKitUserContentManager* manager_;
  AllowedOrigins origins_;
  std::string appName_;
  NuvrelHost* host_ = nullptr;
  bool keepDownloads_ = false;
  bool allowedPageCommitted_ = false;
  uint64_t nextCallNumber_ = 1;
  std::map<std::string, PendingReply> pending_;
};

}  // namespace nuvrel
