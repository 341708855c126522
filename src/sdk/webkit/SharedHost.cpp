// SPDX-License-Identifier: MIT
#include "sdk/webkit/SharedHost.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "sdk/webkit/WebKitAttachment.h"

namespace nuvrel {
namespace {

using JSON = nlohmann::json;

// The process's host, while a view has it (or its freeing waits for a callback to return).
SharedHost* current = nullptr;

void warn(const std::string& line) { std::fprintf(stderr, "nuvrel-webkit: %s\n", line.c_str()); }

std::optional<std::string> text(const char* given) {
  if (!given) return std::nullopt;
  return std::string(given);
}

// A folder as the host resolves it, so that "data" and "./data" are one folder.
std::optional<std::string> folder(const char* given) {
  if (!given || !*given) return std::nullopt;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(given, error);
  if (error) return std::string(given);
  return absolute.lexically_normal().string();
}

std::string shown(const std::optional<std::string>& value) {
  return value ? "\"" + *value + "\"" : std::string("none");
}

// A host option set otherwise than the host has it: the view cannot join.
[[noreturn]] void refuse(const std::string& field, const std::string& hostHas, const std::string& given) {
  throw std::runtime_error("this process's Nuvrel host (made when the first web view was attached) has " + field +
                           " " + hostHas + ", these options give " + given + ": give the same " + field +
                           ", or leave it unset, to share that host (one host per process)");
}

// Marks the host's callback that runs while it lives.
class InCallback {
 public:
  explicit InCallback(int& depth) : depth_(depth) { ++depth_; }
  ~InCallback() { --depth_; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;

 private:
  int& depth_;
};

}  // namespace

SharedHost& SharedHost::join(WebKitAttachment& view, const NuvrelWebKitOptions& options) {
  GMainContext* context = g_main_context_ref_thread_default();
  try {
    if (current) {
      current->checkJoins(*options.host, context);
    } else {
      current = new SharedHost(*options.host, context);
    }
  } catch (...) {
    g_main_context_unref(context);
    throw;
  }
  g_main_context_unref(context);  // the host holds its own reference
  current->views_.push_back(&view);
  return *current;
}

SharedHost& SharedHost::join(WebKitAttachment& view, NuvrelHost* host) {
  GMainContext* context = g_main_context_ref_thread_default();
  if (current && (current->owned_ || current->host_ != host || current->context_ != context)) {
    g_main_context_unref(context);
    throw std::runtime_error(current->owned_
                                 ? "this process's web views share a Nuvrel host of their own (one host per process)"
                                 : "this process's web views have another host, or run on another main context "
                                   "(one host per process)");
  }
  if (!current) current = new SharedHost(host, context);
  g_main_context_unref(context);
  current->views_.push_back(&view);
  return *current;
}

SharedHost::SharedHost(NuvrelHost* appHost, GMainContext* context) : host_(appHost), owned_(false), context_(context) {}

bool SharedHost::deliverTo(NuvrelHost* host, const std::string& text) {
  if (!current || current->owned_ || current->host_ != host) return false;
  SharedHost* self = current;
  InCallback marked(self->inCallback_);
  return self->deliver(text);
}

void SharedHost::closing(NuvrelHost* host) {
  if (!current || current->owned_ || current->host_ != host) return;
  SharedHost* self = current;
  const std::vector<WebKitAttachment*> views = self->views_;
  for (WebKitAttachment* view : views) nuvrel_webkit_detach(view->view(), FALSE);
  if (current == self) {
    // Its deletion waits for one of its callbacks to return (freeIfLeft): the host is gone by then.
    current = nullptr;
    self->host_ = nullptr;
  }
}

SharedHost::SharedHost(const NuvrelHostOptions& options, GMainContext* context)
    : context_(context), made_(madeOf(options)) {
  NuvrelHostOptions host = options;
  host.glib_main_context = context;
  // Each question goes to the view whose call asked it, and from it to the view's own callback
  // or dialog.
  host.on_permission = permissionRequested;
  host.permission_user_data = this;
  // Told to every view, each through its own callback.
  host.on_downloads_under_way = downloadsUnderWay;
  host.downloads_user_data = this;
  char* error = nullptr;
  host_ = nuvrel_host_new(&host, messageReceived, this, &error);
  if (!host_) {
    std::string message = error ? error : "the host could not be made";
    nuvrel_free_string(error);
    throw std::runtime_error(message);
  }
}

SharedHost::~SharedHost() {
  if (!owned_) return;
  if (keepDownloads_) {
    nuvrel_host_free_keeping_downloads(host_);
  } else {
    nuvrel_host_free(host_);
  }
}

SharedHost::Made SharedHost::madeOf(const NuvrelHostOptions& options) {
  Made made;
  made.bundleId = text(options.bundle_id);
  made.dataDir = folder(options.data_dir);
  made.libraryDir = folder(options.library_dir);
  made.videosDir = folder(options.videos_dir);
  made.photosAccess = text(options.photos_access);
  made.maxTransfers = options.max_transfers;
  made.retries = options.retries;
  made.onLog = options.on_log;
  made.logUserData = options.log_user_data;
  return made;
}

void SharedHost::checkJoins(const NuvrelHostOptions& options, GMainContext* context) const {
  if (!owned_) {
    throw std::runtime_error(
        "this process's Nuvrel host is the app's own (its web views were attached to it): attach this view to it "
        "as well (one host per process)");
  }
  if (context != context_) {
    throw std::runtime_error(
        "this process's Nuvrel host runs on the main context of the first web view attached; attach every view "
        "on that context's thread (one host per process)");
  }
  const Made given = madeOf(options);
  const std::pair<const char*, std::pair<const std::optional<std::string>*, const std::optional<std::string>*>>
      texts[] = {{"bundle_id", {&made_.bundleId, &given.bundleId}},
                 {"data_dir", {&made_.dataDir, &given.dataDir}},
                 {"library_dir", {&made_.libraryDir, &given.libraryDir}},
                 {"videos_dir", {&made_.videosDir, &given.videosDir}},
                 {"photos_access", {&made_.photosAccess, &given.photosAccess}}};
  for (const auto& [field, values] : texts) {
    const auto& [hostHas, asked] = values;
    if (*asked && *asked != *hostHas) refuse(field, shown(*hostHas), shown(*asked));
  }
  if (given.maxTransfers != 0 && given.maxTransfers != made_.maxTransfers) {
    refuse("max_transfers", std::to_string(made_.maxTransfers), std::to_string(given.maxTransfers));
  }
  if (given.retries != 0 && given.retries != made_.retries) {
    refuse("retries", std::to_string(made_.retries), std::to_string(given.retries));
  }
  if (given.onLog && (given.onLog != made_.onLog || given.logUserData != made_.logUserData)) {
    refuse("on_log", made_.onLog ? "another callback (or user data)" : "none", "a callback of their own");
  }
}

void SharedHost::leave(WebKitAttachment& view, bool keepDownloads) {
  views_.erase(std::remove(views_.begin(), views_.end(), &view), views_.end());
  for (auto& [id, call] : calls_) {
    if (call.view == &view) call.view = nullptr;
  }
  keepDownloads_ = keepDownloads;  // the last view's choice is the one that counts
  if (!views_.empty()) return;
  if (inCallback_ > 0 || freeScheduled_) {
    // Freed inside its own callback the host would refuse: once the callback has returned.
    if (!freeScheduled_) freeLater();
    return;
  }
  if (current == this) current = nullptr;
  delete this;
}

void SharedHost::freeLater() {
  freeScheduled_ = true;
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, freeIfLeft, this, nullptr);
  g_source_attach(idle, context_);
  g_source_unref(idle);
}

gboolean SharedHost::freeIfLeft(gpointer host) {
  // Once scheduled, only this idle deletes the host (see leave): `host` is alive.
  auto* self = static_cast<SharedHost*>(host);
  self->freeScheduled_ = false;
  if (!self->views_.empty()) return G_SOURCE_REMOVE;  // a view joined meanwhile
  if (self->inCallback_ > 0) {
    self->freeLater();  // run from a loop nested in one of its callbacks
  } else {
    if (current == self) current = nullptr;
    delete self;
  }
  return G_SOURCE_REMOVE;
}

std::string SharedHost::nextCallId() { return "webkit-" + std::to_string(nextCallNumber_++); }

void SharedHost::post(WebKitAttachment& view, const std::string& callId, const std::string& method,
                      const std::string& text) {
  calls_[callId] = Call{&view, nextCallNumber_, method};
  nuvrel_host_post(host_, text.data(), text.size());
}

void SharedHost::messageReceived(const char* message, size_t length, void* host) {
  auto* self = static_cast<SharedHost*>(host);
  InCallback marked(self->inCallback_);
  self->deliver(std::string(message, length));
}

bool SharedHost::deliver(const std::string& text) {
  JSON message = JSON::parse(text, nullptr, false);
  if (!message.is_object()) return false;
  const JSON type = message.value("type", JSON());
  if (type == "resolve" || type == "reject") {
    const JSON callId = message.value("callId", JSON());
    auto found = callId.is_string() ? calls_.find(callId.get<std::string>()) : calls_.end();
    if (found == calls_.end()) {
      // The app's host answers the app's own calls as well.
      if (owned_) warn("an answer for no open call: " + text);
      return false;
    }
    WebKitAttachment* view = found->second.view;
    calls_.erase(found);
    if (view) view->answer(std::move(message));  // else its view has left
    return true;
  } else if (type == "event") {
    // A view that leaves while the event is handed round is not handed it.
    const std::vector<WebKitAttachment*> views = views_;
    for (WebKitAttachment* view : views) {
      if (std::find(views_.begin(), views_.end(), view) != views_.end()) view->tell(text);
    }
  } else if (owned_) {
    warn(text);
  }
  return false;
}

// The view whose call the question is for: the oldest open call that asks for access to the
// photo library (a save, a recovery) is the one the host asks about, as the host handles its calls
// in the order they came; else the view of the oldest open call, else the first view.
WebKitAttachment* SharedHost::asker() const {
  const Call* oldest = nullptr;
  const Call* oldestAsking = nullptr;
  for (const auto& [id, call] : calls_) {
    if (!call.view) continue;
    if (!oldest || call.number < oldest->number) oldest = &call;
    if (call.method == "saveVideo" || call.method == "recoverDownloads") {
      if (!oldestAsking || call.number < oldestAsking->number) oldestAsking = &call;
    }
  }
  if (oldestAsking) return oldestAsking->view;
  if (oldest) return oldest->view;
  return views_.empty() ? nullptr : views_.front();
}

void SharedHost::downloadsUnderWay(size_t underWay, void* host) {
  auto* self = static_cast<SharedHost*>(host);
  InCallback marked(self->inCallback_);
  // A view that leaves while the number is handed round is not handed it.
  const std::vector<WebKitAttachment*> views = self->views_;
  for (WebKitAttachment* view : views) {
    if (std::find(self->views_.begin(), self->views_.end(), view) != self->views_.end()) {
      view->tellDownloadsUnderWay(underWay);
    }
  }
}

void SharedHost::permissionRequested(NuvrelPermissionRequest* request, const char* bundleId, void* host) {
  auto* self = static_cast<SharedHost*>(host);
  InCallback marked(self->inCallback_);
  WebKitAttachment* view = self->asker();
  if (!view) return nuvrel_permission_request_answer(request, 0);  // nobody left to ask
  view->askPermission(request, bundleId);
}

}  // namespace nuvrel
