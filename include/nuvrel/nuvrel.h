/* SPDX-License-Identifier: MIT */
/* Nuvrel: downloads videos and saves them into the photo library, for hybrid apps.
 *
 * The C API of libnuvrel: an in-process host that takes the bridge's JSON messages and answers
 * with JSON messages, the same objects that nuvrel-host reads and writes one per line:
 *
 *   app -> host   {"type":"call","callId":"c1","plugin":"Nuvrel","method":"saveVideo",
 *                  "options":{"url":"...","album":"...","filename":"..."}}
 *   host -> app   {"type":"resolve","callId":"c1","data":{...}}     "data" absent when none
 *                 {"type":"reject","callId":"c1","code":"INVALID_ARGUMENT","message":"Must provide the album"}
 *                 {"type":"event","plugin":"Nuvrel","event":"downloadProgress","data":{...}}
 *                 {"type":"error","code":"INVALID_MESSAGE","message":"..."}   for a message with no usable callId
 *
 * Every call is answered exactly once. Anything malformed is answered with "reject" (when the
 * message names a usable callId) or "error". Both carry a stable "code" for programs to match
 * (INVALID_ARGUMENT, INVALID_URL, PERMISSION_DENIED, NOT_FOUND, INVALID_MESSAGE, INTERNAL; the
 * README lists which message has which) beside the "message" for people. No input makes the
 * host crash or write outside its folders. All texts are UTF-8 with explicit lengths; no text
 * needs a terminating NUL or a line break.
 *
 * One host per process at a time: the host installs process-wide services (the transfer
 * service, the photo library).
 *
 * Ownership: the library never takes over a pointer the app gives it. Texts and the options
 * struct are read (and the texts copied) during the call they are given to; the app keeps them
 * and may free them once the call has returned. The user_data pointers are handed back
 * untouched and must stay valid while the host lives. What the library gives out is the app's
 * to free only where a function says so (error texts, nuvrel_free_string).
 *
 * Threads: the host has a main queue (NuvrelHostOptions.glib_main_context) where the plugin's
 * calls run and on_message, on_permission and on_downloads_under_way are called, one callback
 * at a time. A callback
 * holds up the host's calls and events while it runs (and, on an app's GLib context, the app's
 * loop): it should not block for long. Inside on_message, on_permission and
 * on_downloads_under_way the app may call nuvrel_host_post, nuvrel_host_running_downloads and
 * nuvrel_permission_request_answer;
 * nuvrel_host_free and nuvrel_host_free_keeping_downloads are refused there (and inside on_log),
 * the host staying alive (see nuvrel_host_free).
 *
 * ABI: from 1.0 on, the symbols and structs of this header stay as they are within a major
 * version (the soname, libnuvrel.so.1). An options struct begins with its size and grows only
 * at the end, in a minor version; fill it with its _INIT macro (or its _init function).
 */
#ifndef NUVREL_NUVREL_H
#define NUVREL_NUVREL_H

#include <stddef.h>

#if defined(__GNUC__) || defined(__clang__)
#define NUVREL_API __attribute__((visibility("default")))
#else
#define NUVREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * NUVREL_VERSION_MAJOR:
 *
 * The major version of this header; the library's soname carries it (libnuvrel.so.1). The
 * library that runs may be a later minor or patch version: nuvrel_version() says which.
 */
#define NUVREL_VERSION_MAJOR 1
/**
 * NUVREL_VERSION_MINOR:
 *
 * The minor version of this header: it grows when functions or fields are added.
 */
#define NUVREL_VERSION_MINOR 1
/**
 * NUVREL_VERSION_PATCH:
 *
 * The patch version of this header: it grows with mends that change no interface.
 */
#define NUVREL_VERSION_PATCH 0

/**
 * NUVREL_CHECK_VERSION:
 * @major: a major version
 * @minor: a minor version
 * @patch: a patch version
 *
 * Whether this header is of version @major.@minor.@patch or later, for code that builds against
 * several versions: `#if NUVREL_CHECK_VERSION(1, 2, 0)`.
 */
#define NUVREL_CHECK_VERSION(major, minor, patch)                                              \
  (NUVREL_VERSION_MAJOR > (major) || (NUVREL_VERSION_MAJOR == (major) && NUVREL_VERSION_MINOR > (minor)) || \
   (NUVREL_VERSION_MAJOR == (major) && NUVREL_VERSION_MINOR == (minor) && NUVREL_VERSION_PATCH >= (patch)))

/**
 * NuvrelHost:
 *
 * An in-process host, made by nuvrel_host_new() and owned by the app until nuvrel_host_free()
 * (or nuvrel_host_free_keeping_downloads()).
 */
typedef struct NuvrelHost NuvrelHost;

/**
 * NuvrelPermissionRequest:
 *
 * A question of the photo library: may the app add videos? The app owns it from the
 * on_permission call on, and answers it exactly once with nuvrel_permission_request_answer()
 * (which frees it), at once or later, from any thread; the library waits for the answer.
 */
typedef struct NuvrelPermissionRequest NuvrelPermissionRequest;

/**
 * NuvrelMessageCallback:
 * @message: (transfer none): one message of the host, @length bytes of UTF-8 JSON (NUL-terminated
 *   as well, for convenience); the library's, valid during the call only: copy what is kept
 * @length: the length of @message in bytes, without the NUL
 * @user_data: the user_data given to nuvrel_host_new()
 *
 * Receives the host's answers and events. Runs on the host's main queue (see
 * NuvrelHostOptions.glib_main_context), one call at a time, never inside nuvrel_host_post().
 * It may post (nuvrel_host_post()), never free the host; it should not block for long.
 */
typedef void (*NuvrelMessageCallback)(const char *message, size_t length, void *user_data);

/**
 * NuvrelPermissionCallback:
 * @request: (transfer full): the question; the app's until it answers it with
 *   nuvrel_permission_request_answer(), exactly once, inside this call or later from any thread
 * @bundle_id: (transfer none): the app that asks; valid during the call only
 * @user_data: NuvrelHostOptions.permission_user_data
 *
 * The photo library asks whether the app @bundle_id may add to it. Runs on the host's main
 * queue. To ask the user, return at once and answer when the user has: the library waits for
 * the answer.
 */
typedef void (*NuvrelPermissionCallback)(NuvrelPermissionRequest *request, const char *bundle_id,
                                         void *user_data);

/**
 * NuvrelLogCallback:
 * @line: (transfer none): one diagnostic line of the plugin (no line break, control characters
 *   escaped), @length bytes, NUL-terminated as well; valid during the call only
 * @length: the length of @line in bytes
 * @user_data: NuvrelHostOptions.log_user_data
 *
 * Runs on any of the host's threads, the transfer threads included, possibly on several at
 * once: it must be thread-safe. It holds up the thread that logs: it should not block for long,
 * and it must not call the library.
 */
typedef void (*NuvrelLogCallback)(const char *line, size_t length, void *user_data);

/**
 * NuvrelDownloadsUnderWayCallback:
 * @under_way: how many downloads are under way now: transferring, or transferred and not yet
 *   saved (paused ones aside); 0 once the last has ended: its video saved into its album (or its
 *   failure told) and its "downloadComplete" delivered, or it was cancelled
 * @user_data: NuvrelHostOptions.downloads_user_data
 *
 * Tells the app when downloads run, so that it can hold itself alive meanwhile (a window closed
 * while they finish, say): called with a number above 0 when the first download starts (its
 * saveVideo or recoverDownloads answer delivered), again whenever the number has changed, and
 * with 0 when the last has ended. Called after the message (on_message) that brought the
 * change, on the host's main queue, one callback at a time, like on_message; it may call what
 * on_message may. Added in 1.1.
 */
typedef void (*NuvrelDownloadsUnderWayCallback)(size_t under_way, void *user_data);

/**
 * NuvrelHostOptions:
 * @struct_size: sizeof(NuvrelHostOptions) as the app's header has it: set by
 *   NUVREL_HOST_OPTIONS_INIT and nuvrel_host_options_init(). The library reads only the fields
 *   that it covers, refuses a size smaller than 1.0's, and refuses a larger one (an app built
 *   against a later header, run with an older library) when a field it does not know is set.
 * @bundle_id: (nullable) (transfer none): the app's id; names its data folder and its
 *   permission. Default "org.nuvrel.host". Copied.
 * @data_dir: (nullable) (transfer none): the app's data folder (documents and transfers
 *   inside). Default $XDG_DATA_HOME/<bundle id>. Copied.
 * @library_dir: (nullable) (transfer none): the photo library shared by the user's apps.
 *   Default $NUVREL_PHOTO_LIBRARY, else $XDG_DATA_HOME/nuvrel/PhotoLibrary (inside a Flatpak
 *   sandbox the host's data home, $HOST_XDG_DATA_HOME, so that the apps still share one). Copied.
 * @photos_access: (nullable) (transfer none): the answer a permission request gets:
 *   "authorized", "denied", "restricted", "limited" or "ask" (default): ask @on_permission, and
 *   refuse that request alone when there is none. Read during nuvrel_host_new() only.
 * @glib_main_context: (nullable): the host's main queue, where the plugin's calls run and the
 *   callbacks on_message and @on_permission are called. NULL: a thread of the host's own. Else
 *   a GMainContext * of the app: everything runs on the thread that iterates that context (the
 *   app's GTK main loop, say), which must go on iterating it while the host lives. The host
 *   holds a reference to it while it lives.
 * @on_permission: (nullable): for photos_access "ask"; see #NuvrelPermissionCallback.
 * @permission_user_data: (nullable): given to @on_permission; not owned, must stay valid while
 *   the host lives.
 * @on_log: (nullable): NULL: log lines go to standard error; see #NuvrelLogCallback.
 * @log_user_data: (nullable): given to @on_log; not owned, must stay valid while the host lives.
 * @videos_dir: (nullable) (transfer none): where the library files its videos, one folder per
 *   album. Default: the folder the library stores; for a new library <library_dir>/Videos when
 *   library_dir (or $NUVREL_PHOTO_LIBRARY) is given, else the user's Videos folder
 *   (XDG_VIDEOS_DIR, else ~/Videos; inside a Flatpak sandbox the host's). Copied.
 * @retries: further attempts at a transfer that fails for a while (a lost connection, HTTP 503,
 *   ...), each going on from the bytes already there: 0 gives the default, 3; 1 to 100 give
 *   that many; NUVREL_RETRIES_NONE (-1): the first failure ends the download. Anything else
 *   makes nuvrel_host_new() fail.
 * @max_transfers: the most downloads on the wire at once, up to 1000; the others wait their
 *   turn. 0: the default (32).
 * @on_downloads_under_way: (nullable): told when downloads start and when the last has ended;
 *   see #NuvrelDownloadsUnderWayCallback. Added in 1.1.
 * @downloads_user_data: (nullable): given to @on_downloads_under_way; not owned, must stay
 *   valid while the host lives. Added in 1.1.
 *
 * The options of nuvrel_host_new(), read during that call only. Every field but @struct_size
 * may be NULL (or zero) for its default: NUVREL_HOST_OPTIONS_INIT gives every default. Fields
 * are only ever added at the end.
 */
typedef struct NuvrelHostOptions {
  size_t struct_size;
  const char *bundle_id;
  const char *data_dir;
  const char *library_dir;
  const char *photos_access;
  void *glib_main_context;
  NuvrelPermissionCallback on_permission;
  void *permission_user_data;
  NuvrelLogCallback on_log;
  void *log_user_data;
  const char *videos_dir;
  int retries;
  unsigned int max_transfers;
  NuvrelDownloadsUnderWayCallback on_downloads_under_way;
  void *downloads_user_data;
} NuvrelHostOptions;

/**
 * NUVREL_HOST_OPTIONS_INIT:
 *
 * The initializer of a #NuvrelHostOptions that gives every default:
 * `NuvrelHostOptions options = NUVREL_HOST_OPTIONS_INIT;`
 */
#ifdef __cplusplus
/* Value-initialized, so that no C++ standard or -Wmissing-field-initializers minds. */
#define NUVREL_HOST_OPTIONS_INIT ([] { NuvrelHostOptions options_ = {}; options_.struct_size = sizeof options_; return options_; }())
#else
#define NUVREL_HOST_OPTIONS_INIT {.struct_size = sizeof(NuvrelHostOptions)}
#endif

/**
 * NUVREL_RETRIES_NONE:
 *
 * NuvrelHostOptions.retries for no retry at all.
 */
#define NUVREL_RETRIES_NONE (-1)

/**
 * nuvrel_host_options_init:
 * @options: (out caller-allocates): the struct to fill
 * @struct_size: its size as the caller's declaration of it has it (sizeof(NuvrelHostOptions)
 *   in C): the library writes that many bytes, never more
 *
 * Fills @options as NUVREL_HOST_OPTIONS_INIT does, for languages without the C preprocessor:
 * zeros and @struct_size. Callable from any thread. NULL does nothing.
 */
NUVREL_API void nuvrel_host_options_init(NuvrelHostOptions *options, size_t struct_size);

/**
 * nuvrel_host_new:
 * @options: (nullable) (transfer none): NULL gives every default; read during the call only
 * @on_message: the host's messages; see #NuvrelMessageCallback
 * @user_data: (nullable): given to @on_message; not owned, must stay valid while the host lives
 * @error: (out) (optional) (transfer full): on failure, an explanation that names the option at
 *   fault; the app frees it with nuvrel_free_string(). NULL on success.
 *
 * Makes the host and installs its services. Fails on an option that is not valid (a struct_size
 * that does not fit, see #NuvrelHostOptions; a bundle_id with a control character, such as a
 * line break, a tab, DEL or a C1 control, or one that cannot name a folder), a folder that cannot
 * be made, a library that cannot be opened. The error names the field to mend (data_dir,
 * library_dir, bundle_id, ...). Callable from any thread.
 *
 * One host per process: the host installs process-wide services, so while one is alive a
 * second nuvrel_host_new() fails with an error that says so; free the first before making
 * another. (Several web views of one process share one host through nuvrel_webkit_attach().)
 *
 * Returns: (transfer full) (nullable): the host, the app's to free with nuvrel_host_free(); NULL
 *   on failure.
 */
NUVREL_API NuvrelHost *nuvrel_host_new(const NuvrelHostOptions *options, NuvrelMessageCallback on_message,
                                       void *user_data, char **error);

/**
 * nuvrel_host_post:
 * @host: (nullable): the host; NULL does nothing
 * @message: (transfer none): one message, @length bytes (no line break needed); copied
 * @length: its length in bytes
 *
 * Hands one message to the host. Thread-safe: callable from any thread, inside on_message and
 * on_permission too; returns at once, the answer comes through on_message. Messages of one
 * thread are handled in the order they were posted. Longer than 16 MiB: answered with an
 * "error".
 */
NUVREL_API void nuvrel_host_post(NuvrelHost *host, const char *message, size_t length);

/**
 * nuvrel_host_free:
 * @host: (nullable) (transfer full): the host; NULL does nothing
 *
 * Takes the host down: the downloads still running are cancelled (their partial files removed,
 * no "downloadComplete" for them), calls not yet answered stay unanswered, a permission request
 * not yet answered is refused, and no callback runs once it has returned; by then the threads of
 * the host's queues and transfers have ended. Call it from the thread that iterates the GLib main
 * context when one was given, and with no other call on @host running or made after it.
 *
 * Called inside one of the host's callbacks (on_message, on_log, on_permission,
 * on_downloads_under_way) it is refused and does nothing: the host stays alive, and a line that
 * says why goes to on_log (to standard error when there is no on_log, or the callback is
 * on_log). Free the host after the callback has returned, e.g. from an idle source of the app's
 * loop.
 */
NUVREL_API void nuvrel_host_free(NuvrelHost *host);

/**
 * nuvrel_host_free_keeping_downloads:
 * @host: (nullable) (transfer full): the host; NULL does nothing
 *
 * Takes the host down as nuvrel_host_free() does, but the downloads still running are left for
 * a later host of the same app (same bundle id and data folder) whose script calls
 * recoverDownloads: nothing is cancelled, their transfers stop with the bytes received so far
 * kept, and they stay in the app's journal; no "downloadComplete" is sent for them (the stop of
 * their transfers included). The later host takes them back under their own ids and goes on from
 * the bytes kept. For an app that is closing and whose user chose to finish the downloads later.
 * Same threads as nuvrel_host_free(), and refused inside a callback as it is.
 */
NUVREL_API void nuvrel_host_free_keeping_downloads(NuvrelHost *host);

/**
 * nuvrel_host_running_downloads:
 * @host: (nullable): the host; NULL gives 0
 *
 * Thread-safe: callable from any thread, never after the host was freed.
 *
 * Returns: how many downloads of the host are running (transferring): those nuvrel_host_free()
 *   would cancel.
 */
NUVREL_API size_t nuvrel_host_running_downloads(NuvrelHost *host);

/**
 * nuvrel_permission_request_answer:
 * @request: (transfer full): the question; freed by this call, not to be used again
 * @allowed: non-zero to let the app add to the photo library (stored for the app), zero to
 *   refuse
 *
 * Thread-safe: callable from any thread, inside on_permission too, also after the host was
 * freed.
 */
NUVREL_API void nuvrel_permission_request_answer(NuvrelPermissionRequest *request, int allowed);

/**
 * nuvrel_version:
 *
 * The version of the library that runs, which may be later than the header's
 * (NUVREL_VERSION_MAJOR...). Callable from any thread.
 *
 * Returns: (transfer none): "MAJOR.MINOR.PATCH", a static text of the library: never free it,
 *   valid as long as the library is loaded.
 */
NUVREL_API const char *nuvrel_version(void);

/**
 * nuvrel_free_string:
 * @text: (nullable) (transfer full): a text the library gave out to be freed (an error of
 *   nuvrel_host_new()); NULL does nothing
 *
 * Frees it. Callable from any thread.
 */
NUVREL_API void nuvrel_free_string(char *text);

#ifdef __cplusplus
}
#endif

#endif /* NUVREL_NUVREL_H */
