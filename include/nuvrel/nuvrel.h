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

#define NUVREL_VERSION_MAJOR 0

typedef struct NuvrelHost NuvrelHost;

/* A question of the photo library: may the app add videos? Answer it once with
 * nuvrel_permission_request_answer, at once or later; the library waits for the answer. */
typedef struct NuvrelPermissionRequest NuvrelPermissionRequest;

/* One message of the host, `length` bytes of UTF-8 JSON (NUL-terminated as well, for
 * convenience). Runs on the host's main queue (see NuvrelHostOptions.glib_main_context), one call
 * at a time, never inside nuvrel_host_post. `message` is valid during the call only. */
typedef void (*NuvrelMessageCallback)(const char *message, size_t length, void *user_data);

/* The photo library asks whether the app `bundle_id` may add to it. Runs on the host's main
 * queue. The request must be answered exactly once. */
typedef void (*NuvrelPermissionCallback)(NuvrelPermissionRequest *request, const char *bundle_id,
                                         void *user_data);

/* One diagnostic line of the plugin (no line break, control characters escaped). Runs on any of
 * the host's threads, possibly on several at once. */
typedef void (*NuvrelLogCallback)(const char *line, size_t length, void *user_data);

/* Every field may be NULL (or zero) for its default; a zero-filled struct gives every default.
 * Fields are only ever added at the end. */
typedef struct NuvrelHostOptions {
  /* The app's id; names its data folder and its permission. Default "org.nuvrel.host". */
  const char *bundle_id;
  /* The app's data folder (documents and transfers inside). Default $XDG_DATA_HOME/<bundle id>. */
  const char *data_dir;
  /* The photo library shared by the user's apps. Default $NUVREL_PHOTO_LIBRARY, else
   * $XDG_DATA_HOME/nuvrel/PhotoLibrary. */
  const char *library_dir;
  /* The answer a permission request gets: "authorized", "denied", "restricted", "limited" or
   * "ask" (default): ask on_permission, and refuse that request alone when there is none. */
  const char *photos_access;
  /* The host's main queue, where the plugin's calls run and the callbacks are called.
   * NULL: a thread of the host's own. Else a GMainContext * of the app: everything runs on the
   * thread that iterates that context (the app's GTK main loop, say), which must go on
   * iterating it while the host lives. */
  void *glib_main_context;
  /* For photos_access "ask". */
  NuvrelPermissionCallback on_permission;
  void *permission_user_data;
  /* NULL: log lines go to standard error. */
  NuvrelLogCallback on_log;
  void *log_user_data;
  /* Where the library files its videos, one folder per album. Default: the folder the library
   * stores; for a new library <library_dir>/Videos when library_dir (or $NUVREL_PHOTO_LIBRARY)
   * is given, else the user's Videos folder (XDG_VIDEOS_DIR, else ~/Videos). */
  const char *videos_dir;
  /* Further attempts at a transfer that fails for a while (a lost connection, HTTP 503, ...),
   * each going on from the bytes already there: 0 (as in a zero-filled struct) gives the
   * default, 3; 1 to 100 give that many; NUVREL_RETRIES_NONE (-1): the first failure ends the
   * download. Anything else makes nuvrel_host_new fail. */
  int retries;
  /* The most downloads on the wire at once, up to 1000; the others wait their turn. 0: the
   * default (32). */
  unsigned int max_transfers;
} NuvrelHostOptions;

#define NUVREL_RETRIES_NONE (-1)

/* Makes the host and installs its services. `options` may be NULL (every default). Gives NULL
 * on failure and, when `error` is not NULL, an explanation in *error (free it with
 * nuvrel_free_string): an option that is not valid, a folder that cannot be made, a library
 * that cannot be opened, another host still alive in this process. */
NUVREL_API NuvrelHost *nuvrel_host_new(const NuvrelHostOptions *options, NuvrelMessageCallback on_message,
                                       void *user_data, char **error);

/* Hands one message (`length` bytes, no line break needed) to the host. Callable from any thread;
 * returns at once, the answer comes through on_message. Messages of one thread are handled in
 * the order they were posted. Longer than 16 MiB: answered with an "error". */
NUVREL_API void nuvrel_host_post(NuvrelHost *host, const char *message, size_t length);

/* Takes the host down: the downloads still running are cancelled (their partial files removed,
 * no "downloadComplete" for them), calls not yet answered stay unanswered, a permission request
 * not yet answered is refused, and no callback runs once it has returned. Call it from the
 * thread that iterates the GLib main context when one was given, never from inside a callback.
 * NULL does nothing. */
NUVREL_API void nuvrel_host_free(NuvrelHost *host);

/* Takes the host down as nuvrel_host_free does, but the downloads still running are left for a
 * later host of the same app (same bundle id and data folder) whose script calls
 * recoverDownloads: nothing is cancelled, their transfers stop with the bytes received so far
 * kept, and they stay in the app's journal; no "downloadComplete" is sent for them (the stop of
 * their transfers included). The later host takes them back under their own ids and goes on from
 * the bytes kept. For an app that is closing and whose user chose to finish the downloads later.
 * Same threads as nuvrel_host_free. NULL does nothing. */
NUVREL_API void nuvrel_host_free_keeping_downloads(NuvrelHost *host);

/* How many downloads of the host are running (transferring): those nuvrel_host_free would cancel.
 * Callable from any thread, never after the host was freed; NULL gives 0. */
NUVREL_API size_t nuvrel_host_running_downloads(NuvrelHost *host);

/* allowed: non-zero to let the app add to the photo library (stored for the app), zero to
 * refuse. Frees `request`. Callable from any thread, also after the host was freed. */
NUVREL_API void nuvrel_permission_request_answer(NuvrelPermissionRequest *request, int allowed);

/* "MAJOR.MINOR.PATCH" of the library. */
NUVREL_API const char *nuvrel_version(void);

/* Frees a text the library gave out. NULL does nothing. */
NUVREL_API void nuvrel_free_string(char *text);

#ifdef __cplusplus
}
#endif

#endif /* NUVREL_NUVREL_H */
