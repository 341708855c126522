// SPDX-License-Identifier: MIT
#pragma once

#include <nuvrel/nuvrel-webkit.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvrel {

class WebKitAttachment;

// The one Nuvrel host of the process's web views (one host per process): made by the first
// view attached, joined by each later one whose host options agree with it, freed once the last
// view has left. It hands each call's answer to the view that made the call, each event to every
// view, and a permission question to the view whose call asked it. Main thread only: the one
// that iterates the main context the first view was attached on.
class SharedHost {
 public:
  // The process's host with `view` among its views: the running one, or a new one made with
  // `options` (as this library knows them, `options.host` set). Throws std::runtime_error: the
  // host could not be made, or `options` set a host option otherwise than the running host has
  // it (the message names the field).
  static SharedHost& join(WebKitAttachment& view, const NuvrelWebKitOptions& options);
  // The same with `host` as the process's host: one the app made and frees (a NuvrelClient's,
  // say), whose messages the app hands on with deliverTo, whose permission questions stay the
  // app's. Throws std::runtime_error when the process's views have another host.
  static SharedHost& join(WebKitAttachment& view, NuvrelHost* host);
  // A message of `host` (the app's, see above) for its views: true when it answered a call of
  // theirs.
  static bool deliverTo(NuvrelHost* host, const std::string& text);
  // The app is about to free `host`: every view attached to it loses Nuvrel now.
  static void closing(NuvrelHost* host);
  // `view` is gone: no answer, event or question reaches it any more. The last view's leaving
  // frees the host, keeping the running downloads for a later run when `keepDownloads`; inside
  // one of the host's callbacks, once the callback has returned.
  void leave(WebKitAttachment& view, bool keepDownloads);

  // An id for a call of a view's to carry to the host, unique among the calls of every view.
  std::string nextCallId();
  // Hands a call of `view`'s to the host: `text` is its JSON text, with `callId` from nextCallId.
  void post(WebKitAttachment& view, const std::string& callId, const std::string& method, const std::string& text);

  size_t runningDownloads() const { return nuvrel_host_running_downloads(host_); }

 private:
  struct Call {
    WebKitAttachment* view;  // null once the view has left: the answer goes nowhere
    uint64_t number;         // the order the calls were posted in
    std::string method;
  };
  // The host options a view gave that the host is made with, to compare a later view's with.
  struct Made {
    std::optional<std::string> bundleId;
    std::optional<std::string> dataDir;
    std::optional<std::string> libraryDir;
    std::optional<std::string> videosDir;
    std::optional<std::string> photosAccess;
    unsigned int maxTransfers = 0;
    int retries = 0;
    NuvrelLogCallback onLog = nullptr;
    void* logUserData = nullptr;
  };

  SharedHost(const NuvrelHostOptions& options, GMainContext* context);
  SharedHost(NuvrelHost* appHost, GMainContext* context);
  ~SharedHost();
  SharedHost(const SharedHost&) = delete;
  SharedHost& operator=(const SharedHost&) = delete;

  static Made madeOf(const NuvrelHostOptions& options);
  // Throws when `options` cannot join this host.
  void checkJoins(const NuvrelHostOptions& options, GMainContext* context) const;

  static void messageReceived(const char* message, size_t length, void* host);
  static void permissionRequested(NuvrelPermissionRequest* request, const char* bundleId, void* host);
  static void downloadsUnderWay(size_t underWay, void* host);
  void freeLater();
  static gboolean freeIfLeft(gpointer host);
  bool deliver(const std::string& text);
  WebKitAttachment* asker() const;

  NuvrelHost* host_ = nullptr;
  // False for the app's host (join with a host): the app frees it.
  bool owned_ = true;
  GMainContext* context_;
  Made made_;
  std::vector<WebKitAttachment*> views_;  // in the order they joined
  std::map<std::string, Call> calls_;
  uint64_t nextCallNumber_ = 1;
  bool keepDownloads_ = false;
  // How deep in the host's callbacks this thread is: the host cannot be freed inside them.
  int inCallback_ = 0;
  bool freeScheduled_ = false;
};

}  // namespace nuvrel
