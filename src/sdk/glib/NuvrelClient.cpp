// SPDX-License-Identifier: MIT
// NuvrelClient: libnuvrel's host on the maker's thread-default main context. Each call is posted
// as the plugin's JSON message with a callId of the client's, and finished by its answer; the
// events become signals. Everything runs on that context (the host's main queue), so the state
// below is touched from that one thread only.

#include <nuvrel/nuvrel-glib.h>

#include <cstdarg>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "sdk/glib/NuvrelClientPermission.h"
#include "sdk/glib/WebKitLink.h"

using JSON = nlohmann::json;

// Rejected calls finish with an error of this domain, its code picked by errorCode. Failures to
// make the client or to attach a web view are reported separately, clientInit's own under
// G_IO_ERROR.
G_DEFINE_QUARK(nuvrel-client-error-quark, nuvrel_client_error)

GType nuvrel_client_error_get_type(void) {
  // Registered once for the process: g_once_init_enter lets one thread in, and others wait until
  // g_once_init_leave publishes the type, which is never 0.
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    // Static because GObject keeps a pointer to the table instead of a copy; the zeroed last entry
    // ends it.
    static const GEnumValue values[] = {
        {NUVREL_CLIENT_ERROR_INVALID_ARGUMENT, "NUVREL_CLIENT_ERROR_INVALID_ARGUMENT", "invalid-argument"},
        {NUVREL_CLIENT_ERROR_INVALID_URL, "NUVREL_CLIENT_ERROR_INVALID_URL", "invalid-url"},
        {NUVREL_CLIENT_ERROR_PERMISSION_DENIED, "NUVREL_CLIENT_ERROR_PERMISSION_DENIED", "permission-denied"},
        {NUVREL_CLIENT_ERROR_NOT_FOUND, "NUVREL_CLIENT_ERROR_NOT_FOUND", "not-found"},
        {NUVREL_CLIENT_ERROR_INVALID_MESSAGE, "NUVREL_CLIENT_ERROR_INVALID_MESSAGE", "invalid-message"},
        {NUVREL_CLIENT_ERROR_INTERNAL, "NUVREL_CLIENT_ERROR_INTERNAL", "internal"},
        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static(g_intern_static_string("NuvrelClientError"), values));
  }
  return type;
}

namespace {

// What a call's answer becomes.
enum class Answer { Download, Done, Downloads };

// A posted call that waits for its answer. The entry owns one reference to the task, and the task
// holds one to the client, so a client with calls under way stays alive until each is answered or
// cancelled.
struct PendingCall {
  GTask* task;
  Answer answer;
  GSource* cancelled;  // null without a cancellable
};

// What the host's callbacks are given (their user_data) in place of the client: the client while
// it lives, null once it is disposed. The host cannot be freed inside its own callbacks, so a
// client dropped inside one (in a signal handler, in an async callback) cuts this link and leaves
// its host to be freed from an idle of its context once the outermost callback has returned: no
// callback reaches the client after its dispose, and the host does not outlive that idle.
struct HostLink {
  NuvrelClient* client;
  NuvrelHost* host;      // the host once the client let go of it, until it is freed
  GMainContext* context; // the client's context, where that idle runs
  // Counted by InHostCallback. At 0 clientDispose may free the host at once; above 0 the freeing
  // has to wait.
  int depth;             // how deep in the host's callbacks the context's thread is
};

}  // namespace

struct _NuvrelClient {
  GObject parent_instance;
  char* bundle_id;
  char* data_dir;
  char* library_dir;
  char* photos_access;
  char* videos_dir;
  int retries;
  guint max_transfers;

  // Null until clientInit has made it and again after dispose, which is why the public calls check
  // it first.
  NuvrelHost* host;
  // Owned by the client until dispose; from then on freeLinkedHost is what frees it.
  HostLink* link;
  // Set once a web view was attached to the host: its answers and the events go there too.
  const nuvrel::glib::WebKitLink* webkit;
  // The count last announced, kept so that updateRunningDownloads can tell a change from a repeat.
  guint running_downloads;
  // Raised before use, so the first callId is "g1".
  guint64 next_call;
  GHashTable* pending;  // callId -> PendingCall*
};

static void nuvrel_client_initable_init(GInitableIface* iface);

// Making the host can fail, which plain GObject construction cannot report; GInitable adds a step
// that can, run once the construct properties are set.
G_DEFINE_FINAL_TYPE_WITH_CODE(NuvrelClient, nuvrel_client, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, nuvrel_client_initable_init))

namespace {

enum {
  PROP_0,
  PROP_BUNDLE_ID,
  PROP_DATA_DIR,
  PROP_LIBRARY_DIR,
  PROP_PHOTOS_ACCESS,
  PROP_VIDEOS_DIR,
  PROP_RETRIES,
  PROP_MAX_TRANSFERS,
  PROP_RUNNING_DOWNLOADS,
  N_PROPS
};
// Kept after registration because updateRunningDownloads notifies through the spec itself.
GParamSpec* properties[N_PROPS];

enum { SIGNAL_DOWNLOAD_PROGRESS, SIGNAL_DOWNLOAD_COMPLETE, SIGNAL_PERMISSION_REQUESTED, N_SIGNALS };
guint signals[N_SIGNALS];

// The value destructor of the pending table, so removing an entry is all it takes to end a call.
// The source goes before the task: its callback data is the bare task pointer, without a reference
// of its own.
void freePendingCall(gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  if (call->cancelled != nullptr) {
    g_source_destroy(call->cancelled);
    g_source_unref(call->cancelled);
  }
  g_object_unref(call->task);
  g_free(call);
}

// A fraction such as 12.5 or a text such as "12" counts as no integer and gives the fallback, as
// does a missing key.
gint64 integerOr(const JSON& object, const char* key, gint64 fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<gint64>() : fallback;
}

// The type is checked first because get<std::string> throws on another one, and an exception must
// not leave through the host's callback.
std::string textOr(const JSON& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Builds a download from whatever the host sent; the caller owns it. Anything but an object is
// read as an empty one, so the result is a valid NuvrelDownload in each case. For example {"id":
// 7, "totalBytes": 100} gives id 7, total 100, bytes-downloaded -1 and empty texts. The integers
// have to be gint64 here, as g_object_new reads 64 bits for these properties from its variable
// arguments.
NuvrelDownload* downloadFrom(const JSON& given) {
  const JSON data = given.is_object() ? given : JSON::object();
  return static_cast<NuvrelDownload*>(g_object_new(
      NUVREL_TYPE_DOWNLOAD, "id", integerOr(data, "id", 0), "status", textOr(data, "status").c_str(), "reason",
      textOr(data, "reason").c_str(), "filename", textOr(data, "filename").c_str(), "bytes-downloaded",
      integerOr(data, "bytesDownloaded", -1), "total-bytes", integerOr(data, "totalBytes", -1), nullptr));
}

// The downloads of an answer keyed by id, in the order of their ids.
GPtrArray* downloadsFrom(const JSON& data) {
  // The array owns its downloads, so callers that hand them on must see to it that a further
  // reference is taken.
  GPtrArray* downloads = g_ptr_array_new_with_free_func(g_object_unref);
  if (data.is_object()) {
    for (const auto& entry : data.items()) g_ptr_array_add(downloads, downloadFrom(entry.value()));
  }
  // The JSON object is walked in the order of its keys as text, where "10" comes before "9";
  // sorting by the number puts 9 first.
  g_ptr_array_sort(downloads, [](gconstpointer a, gconstpointer b) -> gint {
    // The sort passes pointers to the array's slots, hence the second dereference. The ids are
    // compared and not subtracted, since a 64-bit difference need not fit a gint.
    gint64 left = nuvrel_download_get_id(*static_cast<NuvrelDownload* const*>(a));
    gint64 right = nuvrel_download_get_id(*static_cast<NuvrelDownload* const*>(b));
    return left < right ? -1 : left > right ? 1 : 0;
  });
  return downloads;
}

// An unknown, missing or empty code becomes INTERNAL, so a rejection always has a code of the
// domain.
NuvrelClientError errorCode(const std::string& code) {
  if (code == "INVALID_ARGUMENT") return NUVREL_CLIENT_ERROR_INVALID_ARGUMENT;
  if (code == "INVALID_URL") return NUVREL_CLIENT_ERROR_INVALID_URL;
  if (code == "PERMISSION_DENIED") return NUVREL_CLIENT_ERROR_PERMISSION_DENIED;
  if (code == "NOT_FOUND") return NUVREL_CLIENT_ERROR_NOT_FOUND;
  if (code == "INVALID_MESSAGE") return NUVREL_CLIENT_ERROR_INVALID_MESSAGE;
  return NUVREL_CLIENT_ERROR_INTERNAL;
}

// The new count is stored before the notification, so a handler that reads the property sees it.
// An unchanged count is not announced. It needs a live host, which onMessage ensures by holding a
// reference to the client.
void updateRunningDownloads(NuvrelClient* self) {
  auto running = static_cast<guint>(nuvrel_host_running_downloads(self->host));
  if (running == self->running_downloads) return;
  self->running_downloads = running;
  g_object_notify_by_pspec(G_OBJECT(self), properties[PROP_RUNNING_DOWNLOADS]);
}

// False when the answer is none of the client's calls': a web view's, or one cancelled through
// its GCancellable.
bool finishCall(NuvrelClient* self, const JSON& message, bool resolved) {
  const std::string callId = textOr(message, "callId");
  auto* call = static_cast<PendingCall*>(g_hash_table_lookup(self->pending, callId.c_str()));
  if (call == nullptr) return false;
  // Removing the entry drops the table's reference, so the task needs one of its own until it has
  // been returned.
  GTask* task = G_TASK(g_object_ref(call->task));
  const Answer answer = call->answer;
  // Removed before the task is returned: this destroys the cancellation source, so a later cancel
  // cannot return the task a second time, and the app's callback, which may run inside
  // g_task_return_*, finds the call already gone.
  g_hash_table_remove(self->pending, callId.c_str());
  if (!resolved) {
    // The host's message goes through "%s" so that a percent sign in it is not taken for a format.
    g_task_return_new_error(task, NUVREL_CLIENT_ERROR, errorCode(textOr(message, "code")), "%s",
                            textOr(message, "message").c_str());
  } else {
    auto data = message.find("data");
    // Missing data becomes a JSON null, which downloadFrom turns into a download of defaults and
    // downloadsFrom into an empty list.
    const JSON body = data != message.end() ? *data : JSON();
    switch (answer) {
      case Answer::Download: g_task_return_pointer(task, downloadFrom(body), g_object_unref); break;
      case Answer::Done: g_task_return_boolean(task, TRUE); break;
      case Answer::Downloads: {
        GPtrArray* downloads = downloadsFrom(body);
        GListStore* list = g_list_store_new(NUVREL_TYPE_DOWNLOAD);
        // The list store takes its own references, so the array can be released with its own right
        // after.
        g_list_store_splice(list, 0, 0, downloads->pdata, downloads->len);
        g_ptr_array_unref(downloads);
        g_task_return_pointer(task, list, g_object_unref);
        break;
      }
    }
  }
  g_object_unref(task);
  return true;
}

// Turns an event into signals: progress gives one emission per download, in the order of the ids,
// completion a single one. An event without data, or of another name, emits nothing, though
// onMessage still passes its text to the web views. The downloads are released after the emission,
// so a handler that keeps one must take a reference.
void emitEvent(NuvrelClient* self, const JSON& message) {
  const std::string event = textOr(message, "event");
  auto data = message.find("data");
  if (data == message.end()) return;
  if (event == "downloadProgress" && data->is_object()) {
    GPtrArray* downloads = downloadsFrom(*data);
    for (guint i = 0; i < downloads->len; ++i) {
      g_signal_emit(self, signals[SIGNAL_DOWNLOAD_PROGRESS], 0, g_ptr_array_index(downloads, i));
    }
    g_ptr_array_unref(downloads);
  } else if (event == "downloadComplete") {
    NuvrelDownload* download = downloadFrom(*data);
    g_signal_emit(self, signals[SIGNAL_DOWNLOAD_COMPLETE], 0, download);
    g_object_unref(download);
  }
}

// The end of both the host and the link. Called directly by clientDispose, or as an idle's
// callback, where G_SOURCE_REMOVE makes it run once. It must not run while depth is above 0, and
// nobody may touch the link after it.
gboolean freeLinkedHost(gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  nuvrel_host_free(link->host);
  g_main_context_unref(link->context);
  g_free(link);
  return G_SOURCE_REMOVE;
}

// Marks a callback of the host as running while it lives; the last to return after the client
// was disposed inside it has the host freed from an idle.
class InHostCallback {
 public:
  explicit InHostCallback(HostLink* link) : link_(link) { ++link_->depth; }
  ~InHostCallback() {
    // Only the outermost callback acts. With two nested, the inner one lowers depth from 2 to 1
    // and returns; the outer one reaches 0 and goes on if the client is gone. link_->host is set
    // only by clientDispose, so for a living client nothing happens here.
    if (--link_->depth > 0 || link_->client != nullptr || link_->host == nullptr) return;
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, freeLinkedHost, link_, nullptr);
    // The context takes its own reference to the source, so the one from g_idle_source_new can be
    // dropped.
    g_source_attach(idle, link_->context);
    g_source_unref(idle);
  }
  // A copy would lower depth a second time and let the host be freed under a running callback.
  InHostCallback(const InHostCallback&) = delete;
  InHostCallback& operator=(const InHostCallback&) = delete;

 private:
  HostLink* link_;
};

// Entry point for what the host says: answers go to the waiting call or else to the web views,
// events go to both the signals and the web views. Other types are ignored.
void onMessage(const char* text, size_t length, void* data) {
  auto* link = static_cast<HostLink*>(data);
  // Tested before the mark below, so a message that arrives while the idle is waiting cannot
  // schedule a second freeing.
  if (link->client == nullptr) return;  // disposed; its host is freed soon
  InHostCallback marked(link);
  NuvrelClient* self = link->client;
  // With exceptions turned off, malformed text gives a discarded value, which is no object and is
  // dropped by the next line.
  JSON message = JSON::parse(text, text + length, nullptr, false);
  if (!message.is_object()) return;
  // Handlers may drop the app's last reference; this one keeps the client and its host valid to
  // the end of the function.
  g_object_ref(self);
  const std::string type = textOr(message, "type");
  if (type == "resolve" || type == "reject") {
    // Updated before the call is finished, so its callback already reads the new count. For events
    // it is the other way round: the signals go first and the count follows.
    updateRunningDownloads(self);
    // finishCall comes first in the test because it has to run whether or not a web view is
    // attached. An answer it does not claim is passed on as the original text.
    if (!finishCall(self, message, type == "resolve") && self->webkit != nullptr) {
      self->webkit->hostMessage(self->host, text, length);
    }
  } else if (type == "event") {
    emitEvent(self, message);
    if (self->webkit != nullptr) self->webkit->hostMessage(self->host, text, length);
    updateRunningDownloads(self);
  }
  // This may be the last reference and run clientDispose right here. The mark is still counted
  // then, so dispose leaves the host alone and the mark's destructor schedules its freeing.
  g_object_unref(self);
}

void onPermission(NuvrelPermissionRequest* request, const char* bundleId, void* data) {
  auto* link = static_cast<HostLink*>(data);
  // With no client to ask, the request is refused at once and not left without an answer.
  if (link->client == nullptr) return nuvrel_permission_request_answer(request, 0);
  InHostCallback marked(link);
  NuvrelClient* self = NUVREL_CLIENT(g_object_ref(link->client));
  // From here the permission object owns the request's answer. A handler may keep a reference and
  // answer later, after this callback has returned.
  NuvrelClientPermission* permission = nuvrel::glib::makeClientPermission(request, bundleId);
  gboolean handled = FALSE;
  g_signal_emit(self, signals[SIGNAL_PERMISSION_REQUESTED], 0, permission, &handled);
  // No handler took the question, so it is refused. If one did answer but returned FALSE, the
  // request is already taken and this does nothing.
  if (!handled) nuvrel_client_permission_answer(permission, FALSE);
  // If a handler returned TRUE but neither answered nor kept a reference, this frees the object,
  // and its finalizer refuses the request.
  g_object_unref(permission);
  g_object_unref(self);
}

// Ends the waiting only: nothing is posted to the host, and an answer that still comes finds no
// entry in finishCall.
gboolean onCallCancelled(GCancellable*, gpointer data) {
  auto* task = static_cast<GTask*>(data);
  auto* self = NUVREL_CLIENT(g_task_get_source_object(task));
  const char* callId = static_cast<const char*>(g_task_get_task_data(task));
  // callId belongs to the task and the entry holds a reference to that task; without this one,
  // removing the entry could free both while they are in use.
  g_object_ref(task);
  // Removing the entry destroys this source: the task is returned after that.
  if (g_hash_table_remove(self->pending, callId)) g_task_return_error_if_cancelled(task);
  g_object_unref(task);
  return G_SOURCE_REMOVE;
}

// The one way from the public functions to the host: it makes the task, files it under a fresh
// callId and posts the message. The task ends in finishCall or onCallCancelled, whichever removes
// the entry first.
void postCall(NuvrelClient* self, const char* method, JSON options, Answer answer, gpointer tag,
              GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
  GTask* task = g_task_new(self, cancellable, callback, userData);
  g_task_set_source_tag(task, tag);
  // Already cancelled before the start: the task is returned as cancelled and the host hears
  // nothing.
  if (g_task_return_error_if_cancelled(task)) {
    g_object_unref(task);
    return;
  }
  char* callId = g_strdup_printf("g%" G_GUINT64_FORMAT, ++self->next_call);
  g_task_set_task_data(task, callId, g_free);
  auto* call = g_new0(PendingCall, 1);
  // The entry takes over the reference from g_task_new, so there is no unref on this path.
  call->task = task;
  call->answer = answer;
  if (cancellable != nullptr) {
    // Cancellation arrives as a source on the task's context, so a g_cancellable_cancel from
    // another thread does not touch the pending table from there.
    call->cancelled = g_cancellable_source_new(cancellable);
    g_source_set_callback(call->cancelled, G_SOURCE_FUNC(onCallCancelled), task, nullptr);
    g_source_attach(call->cancelled, g_task_get_context(task));
  }
  // Filed before the message is posted, so an answer that came during nuvrel_host_post would find
  // its entry. The key is a copy, because callId is freed with the task.
  g_hash_table_insert(self->pending, g_strdup(callId), call);
  JSON message = {{"type", "call"}, {"callId", callId}, {"plugin", "Nuvrel"}, {"method", method}};
  // Methods without options pass a JSON null and get no "options" key at all. Cancelling download
  // 7 as the first call sends type "call", callId "g1", plugin "Nuvrel", method "cancel" and
  // options {"id": 7}.
  if (!options.is_null()) message["options"] = std::move(options);
  // Bytes that are not valid UTF-8 in the caller's texts are replaced; by default dump would
  // throw, out through a C function.
  const std::string text = message.dump(-1, ' ', false, JSON::error_handler_t::replace);
  nuvrel_host_post(self->host, text.data(), text.size());
}

// Checks that the result is a task of this client and was started by the matching function, told
// by its tag. A mismatch gives null with a critical warning and no GError. The pointer passes to
// the caller, so a result can be finished only once.
gpointer finishPointer(NuvrelClient* self, GAsyncResult* result, gpointer tag, GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, self), nullptr);
  g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == tag, nullptr);
  return g_task_propagate_pointer(G_TASK(result), error);
}

// The same checks as finishPointer; FALSE without an error set means that they failed.
gboolean finishBoolean(NuvrelClient* self, GAsyncResult* result, gpointer tag, GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, self), FALSE);
  g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == tag, FALSE);
  return g_task_propagate_boolean(G_TASK(result), error);
}

gboolean clientInit(GInitable* initable, GCancellable*, GError** error) {
  NuvrelClient* self = NUVREL_CLIENT(initable);
  // GInitable allows init to be called again; the host made the first time stays.
  if (self->host != nullptr) return TRUE;
  NuvrelHostOptions options = NUVREL_HOST_OPTIONS_INIT;
  // The texts stay owned by the client, which frees them in clientFinalize.
  options.bundle_id = self->bundle_id;
  options.data_dir = self->data_dir;
  options.library_dir = self->library_dir;
  options.photos_access = self->photos_access;
  options.videos_dir = self->videos_dir;
  options.retries = self->retries;
  options.max_transfers = self->max_transfers;
  GMainContext* context = g_main_context_ref_thread_default();
  options.glib_main_context = context;
  options.on_permission = onPermission;
  // Both callbacks get the link and not the client, so they can still find out that the client is
  // gone.
  options.permission_user_data = self->link;
  char* failure = nullptr;
  self->host = nuvrel_host_new(&options, onMessage, self->link, &failure);
  g_main_context_unref(context);  // the host holds its own reference
  if (self->host == nullptr) {
    // The host's own reason is preferred; the fixed text stands in when it gave none.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, failure != nullptr ? failure : "The host could not be made");
    // The text came from the host's library and goes back to it, not to g_free.
    nuvrel_free_string(failure);
    return FALSE;
  }
  return TRUE;
}

// GObject may run dispose more than once; the null link makes a second run skip straight to the
// parent class.
void clientDispose(GObject* object) {
  NuvrelClient* self = NUVREL_CLIENT(object);
  // Every pending call holds a reference to the client: none is left here.
  if (self->link != nullptr) {
    // Its web views lose Nuvrel first: none is left on a host that goes.
    if (self->webkit != nullptr) self->webkit->hostClosing(self->host);
    HostLink* link = std::exchange(self->link, nullptr);
    // Cut before the host is freed, so that a callback made during the freeing would find no
    // client.
    link->client = nullptr;
    // Leaves the client without a host, so public calls made after dispose stop at their check.
    link->host = std::exchange(self->host, nullptr);
    // Inside one of the host's callbacks the host is freed once it has returned (InHostCallback).
    if (link->depth == 0) freeLinkedHost(link);
  }
  G_OBJECT_CLASS(nuvrel_client_parent_class)->dispose(object);
}

// The table and the texts are released here and not in dispose, so they stay valid while a
// disposed client is still referenced.
void clientFinalize(GObject* object) {
  NuvrelClient* self = NUVREL_CLIENT(object);
  g_hash_table_unref(self->pending);
  g_free(self->bundle_id);
  g_free(self->data_dir);
  g_free(self->library_dir);
  g_free(self->photos_access);
  g_free(self->videos_dir);
  G_OBJECT_CLASS(nuvrel_client_parent_class)->finalize(object);
}

void clientGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  NuvrelClient* self = NUVREL_CLIENT(object);
  switch (id) {
    case PROP_BUNDLE_ID: g_value_set_string(value, self->bundle_id); break;
    case PROP_DATA_DIR: g_value_set_string(value, self->data_dir); break;
    case PROP_LIBRARY_DIR: g_value_set_string(value, self->library_dir); break;
    case PROP_PHOTOS_ACCESS: g_value_set_string(value, self->photos_access); break;
    case PROP_VIDEOS_DIR: g_value_set_string(value, self->videos_dir); break;
    case PROP_RETRIES: g_value_set_int(value, self->retries); break;
    case PROP_MAX_TRANSFERS: g_value_set_uint(value, self->max_transfers); break;
    case PROP_RUNNING_DOWNLOADS: g_value_set_uint(value, self->running_downloads); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Runs during construction only, as the options handled here are construct-only, and so before
// clientInit reads them. running-downloads has no case because it cannot be written.
void clientSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  NuvrelClient* self = NUVREL_CLIENT(object);
  switch (id) {
    case PROP_BUNDLE_ID: g_free(self->bundle_id), self->bundle_id = g_value_dup_string(value); break;
    case PROP_DATA_DIR: g_free(self->data_dir), self->data_dir = g_value_dup_string(value); break;
    case PROP_LIBRARY_DIR: g_free(self->library_dir), self->library_dir = g_value_dup_string(value); break;
    case PROP_PHOTOS_ACCESS: g_free(self->photos_access), self->photos_access = g_value_dup_string(value); break;
    case PROP_VIDEOS_DIR: g_free(self->videos_dir), self->videos_dir = g_value_dup_string(value); break;
    case PROP_RETRIES: self->retries = g_value_get_int(value); break;
    case PROP_MAX_TRANSFERS: self->max_transfers = g_value_get_uint(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

}  // namespace

static void nuvrel_client_initable_init(GInitableIface* iface) { iface->init = clientInit; }

static void nuvrel_client_class_init(NuvrelClientClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->dispose = clientDispose;
  object->finalize = clientFinalize;
  object->get_property = clientGetProperty;
  object->set_property = clientSetProperty;
  // Construct-only, since clientInit hands the values to the host once and a later change would
  // not reach it.
  const auto option = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  // The properties and signals are documented in include/nuvrel/nuvrel-glib.h, where
  // introspection reads their comments.
  properties[PROP_BUNDLE_ID] = g_param_spec_string("bundle-id", nullptr, nullptr, nullptr, option);
  properties[PROP_DATA_DIR] = g_param_spec_string("data-dir", nullptr, nullptr, nullptr, option);
  properties[PROP_LIBRARY_DIR] = g_param_spec_string("library-dir", nullptr, nullptr, nullptr, option);
  properties[PROP_PHOTOS_ACCESS] = g_param_spec_string("photos-access", nullptr, nullptr, nullptr, option);
  properties[PROP_VIDEOS_DIR] = g_param_spec_string("videos-dir", nullptr, nullptr, nullptr, option);
  // GObject checks the range before clientSetProperty sees a value: -1 to 100 here, 0 to 1000 for
  // max-transfers, each 0 when not given.
  properties[PROP_RETRIES] = g_param_spec_int("retries", nullptr, nullptr, -1, 100, 0, option);
  properties[PROP_MAX_TRANSFERS] = g_param_spec_uint("max-transfers", nullptr, nullptr, 0, 1000, 0, option);
  // With explicit notify, the announcement comes from updateRunningDownloads, which sends it only
  // on a change.
  properties[PROP_RUNNING_DOWNLOADS] = g_param_spec_uint(
      "running-downloads", nullptr, nullptr, 0, G_MAXUINT, 0,
      static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_EXPLICIT_NOTIFY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object, N_PROPS, properties);

  signals[SIGNAL_DOWNLOAD_PROGRESS] = g_signal_new("download-progress", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
                                                   0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, NUVREL_TYPE_DOWNLOAD);
  signals[SIGNAL_DOWNLOAD_COMPLETE] = g_signal_new("download-complete", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
                                                   0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, NUVREL_TYPE_DOWNLOAD);
  // The accumulator stops at the first handler that returns TRUE, so later handlers are not asked
  // about a request that is taken.
  signals[SIGNAL_PERMISSION_REQUESTED] =
      g_signal_new("permission-requested", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                   g_signal_accumulator_true_handled, nullptr, nullptr, G_TYPE_BOOLEAN, 1, NUVREL_TYPE_CLIENT_PERMISSION);
}

// Runs before any property is set. The link is made here and not in clientInit, so clientDispose
// has one to free even when the host could not be made.
static void nuvrel_client_init(NuvrelClient* self) {
  // Both destructors are given, so removing an entry frees its key and, through freePendingCall,
  // its call.
  self->pending = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, freePendingCall);
  self->link = g_new0(HostLink, 1);
  self->link->client = self;
  // This reference is given back by freeLinkedHost, as the idle may need the context after the
  // client is gone.
  self->link->context = g_main_context_ref_thread_default();
}

// Constructs the object from the null-terminated property list and then runs clientInit. If that
// fails, the object is dropped and the result is null with the error set. clientInit takes no
// notice of the cancellable.
NuvrelClient* nuvrel_client_new(GCancellable* cancellable, GError** error, const char* first_property_name, ...) {
  va_list arguments;
  va_start(arguments, first_property_name);
  GObject* client = g_initable_new_valist(NUVREL_TYPE_CLIENT, first_property_name, arguments, cancellable, error);
  va_end(arguments);
  return client != nullptr ? NUVREL_CLIENT(client) : nullptr;
}

// Reads the stored count without asking the host, so it agrees with the last notification.
guint nuvrel_client_get_running_downloads(NuvrelClient* client) {
  g_return_val_if_fail(NUVREL_IS_CLIENT(client), 0);
  return client->running_downloads;
}

void nuvrel_client_save_video_async(NuvrelClient* client, const char* url, const char* album, const char* filename,
                                    GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  // On a client without a host the function returns here with a critical warning, and the callback
  // is never called.
  g_return_if_fail(NUVREL_IS_CLIENT(client) && client->host != nullptr);
  // A missing text is left out of the options, for the host to reject as it does for scripts.
  JSON options = JSON::object();
  if (url != nullptr) options["url"] = url;
  if (album != nullptr) options["album"] = album;
  if (filename != nullptr) options["filename"] = filename;
  // The function's own address serves as the tag; the finish function compares with the same
  // address.
  postCall(client, "saveVideo", std::move(options), Answer::Download,
           reinterpret_cast<gpointer>(nuvrel_client_save_video_async), cancellable, callback, user_data);
}

// The caller owns the download. Null comes with the error of the rejection or cancellation.
NuvrelDownload* nuvrel_client_save_video_finish(NuvrelClient* client, GAsyncResult* result, GError** error) {
  return static_cast<NuvrelDownload*>(
      finishPointer(client, result, reinterpret_cast<gpointer>(nuvrel_client_save_video_async), error));
}

void nuvrel_client_cancel_async(NuvrelClient* client, gint64 id, GCancellable* cancellable,
                                GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(NUVREL_IS_CLIENT(client) && client->host != nullptr);
  // The nested braces make an object with one key, such as {"id": 7}, and not an array.
  postCall(client, "cancel", JSON{{"id", id}}, Answer::Done, reinterpret_cast<gpointer>(nuvrel_client_cancel_async),
           cancellable, callback, user_data);
}

// TRUE once the host has resolved the call; whatever data came with the answer is ignored.
gboolean nuvrel_client_cancel_finish(NuvrelClient* client, GAsyncResult* result, GError** error) {
  return finishBoolean(client, result, reinterpret_cast<gpointer>(nuvrel_client_cancel_async), error);
}

void nuvrel_client_cancel_all_downloads_async(NuvrelClient* client, GCancellable* cancellable,
                                              GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(NUVREL_IS_CLIENT(client) && client->host != nullptr);
  postCall(client, "cancelAllDownloads", JSON(), Answer::Done,
           reinterpret_cast<gpointer>(nuvrel_client_cancel_all_downloads_async), cancellable, callback, user_data);
}

gboolean nuvrel_client_cancel_all_downloads_finish(NuvrelClient* client, GAsyncResult* result, GError** error) {
  return finishBoolean(client, result, reinterpret_cast<gpointer>(nuvrel_client_cancel_all_downloads_async), error);
}

void nuvrel_client_get_active_downloads_async(NuvrelClient* client, GCancellable* cancellable,
                                              GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(NUVREL_IS_CLIENT(client) && client->host != nullptr);
  postCall(client, "getActiveDownloads", JSON(), Answer::Downloads,
           reinterpret_cast<gpointer>(nuvrel_client_get_active_downloads_async), cancellable, callback, user_data);
}

// The caller owns the list, a GListStore of downloads in the order of their ids. It is filled once
// from the answer and does not follow later progress.
GListModel* nuvrel_client_get_active_downloads_finish(NuvrelClient* client, GAsyncResult* result, GError** error) {
  return static_cast<GListModel*>(
      finishPointer(client, result, reinterpret_cast<gpointer>(nuvrel_client_get_active_downloads_async), error));
}

void nuvrel_client_recover_downloads_async(NuvrelClient* client, GCancellable* cancellable,
                                           GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(NUVREL_IS_CLIENT(client) && client->host != nullptr);
  // Answered in the same form as getActiveDownloads, but with its own tag, so neither finish
  // function accepts the other's result.
  postCall(client, "recoverDownloads", JSON(), Answer::Downloads,
           reinterpret_cast<gpointer>(nuvrel_client_recover_downloads_async), cancellable, callback, user_data);
}

GListModel* nuvrel_client_recover_downloads_finish(NuvrelClient* client, GAsyncResult* result, GError** error) {
  return static_cast<GListModel*>(
      finishPointer(client, result, reinterpret_cast<gpointer>(nuvrel_client_recover_downloads_async), error));
}

gboolean nuvrel_client_attach_web_view(NuvrelClient* client, GObject* web_view, const char* const* allowed_origins,
                                       GError** error) {
  g_return_val_if_fail(NUVREL_IS_CLIENT(client) && client->host != nullptr, FALSE);
  g_return_val_if_fail(G_IS_OBJECT(web_view), FALSE);
  const nuvrel::glib::WebKitLink* webkit = nuvrel::glib::WebKitLink::forView(web_view, error);
  // The cast relies on forView, which has checked that the object is a WebKitWebView.
  if (webkit == nullptr || !webkit->attachToHost(reinterpret_cast<_WebKitWebView*>(web_view), client->host, allowed_origins, error)) return FALSE;
  // Stored only after a successful attach. From now on onMessage forwards to the web views and
  // clientDispose tells them when the host goes. The link lives as long as the process, so it
  // needs no freeing.
  client->webkit = webkit;
  return TRUE;
}
