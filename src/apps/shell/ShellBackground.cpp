// SPDX-License-Identifier: MIT
#include "apps/shell/ShellBackground.h"

#include <libportal/portal.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "apps/shell/ShellWindow.h"

namespace nuvrel {
namespace {

using JSON = nlohmann::json;

// At most one update of the progress a second.
constexpr gint64 kProgressInterval = G_USEC_PER_SEC;

// g_format_size counts in powers of 1000, so 1500000 becomes "1.5 MB". Its result is allocated by
// GLib, hence the copy and the g_free.
std::string size(int64_t bytes) {
  char* text = g_format_size(static_cast<guint64>(bytes));
  std::string shown = text;
  g_free(text);
  return shown;
}

// Only exactly 1 takes the singular: "1 video", but "0 videos".
std::string count(int number, const char* one, const char* many) {
  return std::to_string(number) + " " + (number == 1 ? one : many);
}

}  // namespace

// Adds the action that notifications refer to by name. It exists from construction on, not just
// while in the background, and the `this` bound to it is taken off again in the destructor.
ShellBackground::ShellBackground(GtkApplication* application, ShellWindow& window, std::string videosFolder)
    : application_(application), window_(window), videosFolder_(std::move(videosFolder)) {
  openAction_ = g_simple_action_new(kOpenFolderAction, nullptr);
  g_signal_connect(openAction_, "activate", G_CALLBACK(openFolder), this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(openAction_));
}

// Cuts every path by which a callback could reach this object: the open question loses its owner,
// the look for the portal is cancelled, and the action is removed and disconnected. A hold still
// in place is let go at the end.
ShellBackground::~ShellBackground() {
  forgetQuestion();
  if (cancellable_) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (portal_) g_object_unref(portal_);
  g_action_map_remove_action(G_ACTION_MAP(application_), kOpenFolderAction);
  g_signal_handlers_disconnect_by_data(openAction_, this);
  g_object_unref(openAction_);
  release();
}

// Starts a new stay in the background, with the counts of saved and failed downloads back at zero.
// `progress_` is kept on purpose: event() fills it in the foreground too, so the first
// notification can already show bytes.
void ShellBackground::begin(unsigned underWay) {
  active_ = true;
  underWay_ = underWay;
  saved_ = failed_ = 0;
  // The hidden window no longer keeps the application: the hold does, while downloads run.
  gtk_application_remove_window(application_, window_.window());
  if (!held_) {
    g_application_hold(G_APPLICATION(application_));
    held_ = true;
  }
  // Zero stands for "nothing shown yet" and lets the next showProgress through, however recently
  // an earlier stay showed one.
  lastShown_ = 0;
  showProgress();
  askPortal();
}

// Does nothing unless in the background, so it may be called at any start of the app. `active_` is
// cleared first, so a late portal answer or download event no longer acts as if the window were
// hidden.
void ShellBackground::comeBack() {
  if (!active_) return;
  active_ = false;
  if (cancellable_) g_cancellable_cancel(cancellable_);
  forgetQuestion();
  g_application_withdraw_notification(G_APPLICATION(application_), kProgressNotification);
  // The window is added back before the hold goes, so that something keeps the application alive
  // throughout.
  gtk_application_add_window(application_, window_.window());
  release();
}

// The question is detached, not deleted, because the pending portal request still points to it;
// portalAnswered frees it.
void ShellBackground::forgetQuestion() {
  if (!question_) return;
  question_->owner = nullptr;  // deleted when its answer comes
  question_ = nullptr;
}

// `held_` pairs each release with one hold, so finish(), comeBack() and the destructor can all
// call this without releasing twice.
void ShellBackground::release() {
  if (!held_) return;
  held_ = false;
  g_application_release(G_APPLICATION(application_));
}

// The count is stored in the foreground too, but only in the background does reaching zero end the
// process.
void ShellBackground::downloadsUnderWay(unsigned underWay) {
  underWay_ = underWay;
  if (!active_) return;
  if (underWay == 0) {
    finish();
  } else {
    showProgress();
  }
}

void ShellBackground::event(const char* text, size_t length) {
  // Parsing without exceptions gives a discarded value for broken JSON, which is not an object and
  // so is ignored by the next check.
  JSON message = JSON::parse(text, text + length, nullptr, false);
  if (!message.is_object() || !message.contains("data") || !message["data"].is_object()) return;
  const std::string name = message.value("event", "");
  const JSON& data = message["data"];
  if (name == "downloadProgress") {
    // Each progress event replaces the whole map, so a download that it no longer lists disappears
    // from the totals.
    progress_.clear();
    for (const auto& [id, task] : data.items()) {
      if (!task.is_object()) continue;
      progress_[id] = {task.value("bytesDownloaded", int64_t{0}), task.value("totalBytes", int64_t{-1})};
    }
    if (active_) showProgress();
  } else if (name == "downloadComplete") {
    const JSON id = data.value("id", JSON());
    // The map's keys are the names from the progress object, so a numeric id 7 is turned into the
    // text `7` to match. This is done before the check of `active_`, which keeps the map right in
    // the foreground as well.
    if (!id.is_null()) progress_.erase(id.dump());
    if (!active_) return;
    if (data.value("status", "") == "STATUS_SUCCESSFUL") {
      ++saved_;
    } else {
      ++failed_;
    }
  }
}

GNotification* ShellBackground::notificationWithAction(const std::string& title, const std::string& body) const {
  GNotification* notification = g_notification_new(title.c_str());
  g_notification_set_body(notification, body.c_str());
  // Actions of the application are addressed with the prefix `app.`, although they are registered
  // without it.
  const std::string action = std::string("app.") + kOpenFolderAction;
  g_notification_set_default_action(notification, action.c_str());
  g_notification_add_button(notification, "Open the Videos Folder", action.c_str());
  return notification;
}

void ShellBackground::showProgress() {
  const gint64 now = g_get_monotonic_time();
  // An update that comes too soon is dropped, not queued; a later call shows the figures of its
  // own time. The monotonic clock keeps the interval right when the system time is changed.
  if (lastShown_ != 0 && now - lastShown_ < kProgressInterval) return;
  lastShown_ = now;
  int64_t received = 0;
  int64_t total = 0;
  bool totalKnown = !progress_.empty();
  for (const auto& [id, bytes] : progress_) {
    received += bytes.first;
    // One download of unknown size makes the overall percentage meaningless, so only the received
    // bytes are shown. The -1 added to `total` does no harm, since the sum is then not used.
    if (bytes.second < 0) totalKnown = false;
    total += bytes.second;
  }
  std::string body;
  if (progress_.empty()) {
    body = "Saving into the photo library.";
  } else if (totalKnown && total > 0) {
    // Multiplied before dividing, as these are integers: 30 of 100 bytes and 20 of 100 give 50 *
    // 100 / 200, so 25%.
    body = size(received) + " of " + size(total) + " (" + std::to_string(received * 100 / total) + "%)";
  } else {
    body = size(received) + " received";
  }
  const unsigned running = underWay_ > 0 ? underWay_ : 1;
  GNotification* notification =
      notificationWithAction("Downloading " + count(static_cast<int>(running), "video", "videos"), body);
  // Sending under the same id replaces the earlier notification, so the progress stays a single
  // entry on the desktop.
  g_application_send_notification(G_APPLICATION(application_), kProgressNotification, notification);
  g_object_unref(notification);
}

void ShellBackground::finish() {
  // Cleared first, so that nothing arriving from here on counts as background work. A
  // downloadComplete that comes after the count has reached zero is therefore missing from the
  // totals below.
  active_ = false;
  g_application_withdraw_notification(G_APPLICATION(application_), kProgressNotification);
  std::string body = count(saved_, "video saved", "videos saved");
  if (failed_ > 0) body += ", " + count(failed_, "failed", "failed");
  GNotification* notification = g_notification_new("Downloads finished");
  g_notification_set_body(notification, body.c_str());
  g_application_send_notification(G_APPLICATION(application_), kEndNotification, notification);
  g_object_unref(notification);
  std::printf("nuvrel-shell: the downloads have ended in the background (%s); exiting\n", body.c_str());
  std::fflush(stdout);
  // Nothing runs any more: the window goes for good, and with the hold let go the process ends.
  window_.closeWithDownloads(false);
  release();
}

void ShellBackground::leaveForLater() {
  // From here on a count of zero is only recorded, so downloads stopped by the closing do not lead
  // to finish() and its notice of the end.
  active_ = false;
  g_application_withdraw_notification(G_APPLICATION(application_), kProgressNotification);
  std::printf("nuvrel-shell: running in the background was refused; the downloads go on at the next start\n");
  std::fflush(stdout);
  window_.closeWithDownloads(true);
  release();
}

void ShellBackground::askPortal() {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_));
  if (!bus) return;  // no session bus, no portal: the app simply runs on
  // A new cancellable for each look: comeBack() leaves the old one cancelled, and a call started
  // with it would fail at once.
  if (cancellable_) g_object_unref(cancellable_);
  cancellable_ = g_cancellable_new();
  // Whether the desktop has the Background portal at all: its interface's version property.
  g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.portal.Background", "version"), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 10000, cancellable_, portalChecked, this);
}

void ShellBackground::portalChecked(GObject* connection, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
  if (!reply) {
    // Cancelled (the window came back, or the shell is going and `data` with it), or no portal:
    // the app runs on.
    g_clear_error(&error);
    // `data` is not touched on this path, since after a cancellation the object may already be
    // gone.
    return;
  }
  g_variant_unref(reply);
  auto* self = static_cast<ShellBackground*>(data);
  // The reply may find the background stay already over, and then there is nothing to ask
  // permission for.
  if (!self->active_) return;
  XdpPortal* portal = xdp_portal_new();
  if (self->portal_) g_object_unref(self->portal_);
  self->portal_ = G_OBJECT(portal);
  char reason[] = "Finishes the downloads that were running when the window was closed";
  self->forgetQuestion();
  // The question gets its own small heap object instead of `this`, so the answer can arrive after
  // this object is destroyed and still find valid memory.
  self->question_ = new PortalQuestion{self};
  // Asked without a parent window: the window is gone already, and a question set over a hidden
  // window might not show. Not cancelled, ever: the question outlives this object if need be,
  // and hears the answer.
  xdp_portal_request_background(portal, nullptr, reason, nullptr, XDP_BACKGROUND_FLAG_NONE, nullptr, portalAnswered,
                                self->question_);
}

void ShellBackground::portalAnswered(GObject* portal, GAsyncResult* result, gpointer data) {
  auto* question = static_cast<PortalQuestion*>(data);
  ShellBackground* self = question->owner;
  // Reads the owner before the question is deleted, and clears the owner's pointer so that
  // forgetQuestion() cannot touch freed memory. With no owner left, the result is still collected,
  // but nothing acts on it.
  if (self) self->question_ = nullptr;
  delete question;
  GError* error = nullptr;
  const gboolean allowed = xdp_portal_request_background_finish(XDP_PORTAL(portal), result, &error);
  if (error) std::fprintf(stderr, "nuvrel-shell: the Background portal answered: %s\n", error->message);
  g_clear_error(&error);
  // Refused, or the question dismissed (which the portal answers as cancelled): not allowed.
  if (self && !allowed && self->active_) self->leaveForLater();
}

void ShellBackground::openFolder(GSimpleAction*, GVariant*, gpointer data) {
  auto* self = static_cast<ShellBackground*>(data);
  // Gives null for a path that is not absolute. `error` then stays unset, which is why the message
  // below has a text of its own for that case.
  char* uri = g_filename_to_uri(self->videosFolder_.c_str(), nullptr, nullptr);
  GError* error = nullptr;
  if (!uri || !g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    std::fprintf(stderr, "nuvrel-shell: cannot open %s: %s\n", self->videosFolder_.c_str(),
                 error ? error->message : "not a folder");
    g_clear_error(&error);
  }
  g_free(uri);
}

}  // namespace nuvrel
