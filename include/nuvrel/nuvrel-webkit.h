/* SPDX-License-Identifier: MIT */
/* Nuvrel in an app's own WebKitGTK web view (libnuvrel-webkit).
 *
 * nuvrel_webkit_attach adds the bridge to a view: the page-side script, the message channel (in
 * a script world of its own, out of the page's reach), an in-process Nuvrel host whose main queue
 * is the view's main context (the GTK main loop's thread), and the photo library's permission
 * dialog. Only top-level pages of the allowed origins get `window.Nuvrel`; frames, and pages of
 * any other origin, get nothing and can start nothing. Origins are compared exactly: scheme,
 * host and port.
 *
 * Threads: nothing here is thread-safe. Call every function from the GTK main thread (the one
 * that iterates the view's main context), before the view loads the page for
 * nuvrel_webkit_attach; the host's callbacks (on_permission) run there too, on_log excepted (see
 * #NuvrelLogCallback).
 *
 * Several views: the process has one Nuvrel host, shared by every attached view. The first
 * nuvrel_webkit_attach makes it with its options; each later one joins it when its host options
 * agree: a field it leaves unset (NULL, 0) takes the host's, a field it sets must be the host's
 * (the same bundle_id, data_dir, library_dir, videos_dir, photos_access, max_transfers, retries,
 * and on_log with its log_user_data), else the attach fails with an error that names the field.
 * Each view's calls are answered to that view, events (such as "downloadComplete") go to every
 * attached view, and a permission question goes to the view whose call asked it: its own
 * on_permission, or else the dialog over its window. Every view is attached on the same main
 * context. The host lives while any view has Nuvrel: the last view's detach (or destruction)
 * frees it, cancelling the running downloads unless that detach keeps them. While a view has
 * Nuvrel, nuvrel_host_new() fails (one host per process).
 *
 * Ownership: as in nuvrel.h, the library never takes over a pointer the app gives it; the
 * options and everything they point to are read (and the texts copied) during
 * nuvrel_webkit_attach only. The view is not referenced: the attachment goes with it.
 */
#ifndef NUVREL_NUVREL_WEBKIT_H
#define NUVREL_NUVREL_WEBKIT_H

#include <nuvrel/nuvrel.h>
#include <webkit2/webkit2.h>

G_BEGIN_DECLS

#define NUVREL_WEBKIT_ERROR (nuvrel_webkit_error_quark())

/**
 * NuvrelWebKitError:
 * @NUVREL_WEBKIT_ERROR_INVALID_ORIGIN: an allowed origin that is no scheme://host[:port]
 * @NUVREL_WEBKIT_ERROR_ATTACHED: the view has Nuvrel already
 * @NUVREL_WEBKIT_ERROR_HOST: the host could not be made, an options struct does not fit, or
 *   the host options differ from those of the host the process's other views share (the message
 *   says why, naming the field)
 *
 * The codes of #NUVREL_WEBKIT_ERROR.
 */
typedef enum {
  NUVREL_WEBKIT_ERROR_INVALID_ORIGIN,
  NUVREL_WEBKIT_ERROR_ATTACHED,
  NUVREL_WEBKIT_ERROR_HOST,
} NuvrelWebKitError;

/**
 * NuvrelWebKitDownloadsCallback:
 * @view: (transfer none): the attached view
 * @under_way: how many downloads of the view's host are under way: every view's, as
 *   #NuvrelDownloadsUnderWayCallback counts them; 0 once the last has ended and been saved
 * @user_data: NuvrelWebKitOptions.downloads_user_data
 *
 * Tells each attached view that asked when the host's downloads start and when the last has
 * ended, so that the app can keep itself alive meanwhile (its window closed, say). Called on the
 * GTK main thread when the number has changed, from the view's attach until its detach. The app
 * may detach the view inside it (the host is then freed once the callback has returned). Added
 * in 1.1.
 */
typedef void (*NuvrelWebKitDownloadsCallback)(WebKitWebView *view, guint under_way, void *user_data);

/**
 * NuvrelWebKitEventCallback:
 * @view: (transfer none): the attached view
 * @event: (transfer none): one event of the host, as its page hears it: the JSON text of
 *   {"type":"event","plugin":"Nuvrel","event":"downloadProgress","data":{...}} and the like,
 *   @length bytes (NUL-terminated as well); valid during the call only
 * @length: the length of @event in bytes
 * @user_data: NuvrelWebKitOptions.event_user_data
 *
 * Lets the app hear the events its page hears (the progress of the downloads, their ends), to
 * show them outside the page: in a desktop notification while the window is closed, say. Called
 * on the GTK main thread, for each event, whether or not the view shows a page of an allowed
 * origin. Added in 1.1.
 */
typedef void (*NuvrelWebKitEventCallback)(WebKitWebView *view, const char *event, size_t length, void *user_data);

/**
 * NuvrelWebKitOptions:
 * @struct_size: sizeof(NuvrelWebKitOptions) as the app's header has it: set by
 *   NUVREL_WEBKIT_OPTIONS_INIT and nuvrel_webkit_options_init(); the same rules as
 *   NuvrelHostOptions.struct_size.
 * @host: (nullable) (transfer none): the host's options (NULL: every default), with a
 *   struct_size of their own; glib_main_context is ignored (the view's main context is used).
 *   When on_permission is NULL and photos_access is "ask", the question is a modal dialog over
 *   the view's window. Read during nuvrel_webkit_attach() only; the callbacks' user_data must
 *   stay valid while the view has Nuvrel (on_log's while the host lives: until the last view
 *   leaves). A later view's host options must agree with the first view's (see above).
 * @allowed_origins: (nullable) (array zero-terminated=1) (transfer none): NULL-terminated
 *   origins whose top-level pages get window.Nuvrel, such as "my-app://app" (a scheme the app
 *   registered) or "http://127.0.0.1:5173" (a dev server). NULL or empty: no page gets it.
 *   Copied.
 * @app_name: (nullable) (transfer none): the app's name in the permission dialog; NULL: the
 *   bundle id. Copied.
 * @on_downloads_under_way: (nullable): this view's; see #NuvrelWebKitDownloadsCallback. (The
 *   host options' on_downloads_under_way is not used: the views share the host, each with its
 *   own callback.) Added in 1.1.
 * @downloads_user_data: (nullable): given to @on_downloads_under_way; must stay valid while the
 *   view has Nuvrel. Added in 1.1.
 * @on_event: (nullable): this view's; see #NuvrelWebKitEventCallback. Added in 1.1.
 * @event_user_data: (nullable): given to @on_event; must stay valid while the view has Nuvrel.
 *   Added in 1.1.
 *
 * The options of nuvrel_webkit_attach(). NUVREL_WEBKIT_OPTIONS_INIT gives every default. Fields
 * are only ever added at the end.
 */
typedef struct NuvrelWebKitOptions {
  size_t struct_size;
  const NuvrelHostOptions *host;
  const char *const *allowed_origins;
  const char *app_name;
  NuvrelWebKitDownloadsCallback on_downloads_under_way;
  void *downloads_user_data;
  NuvrelWebKitEventCallback on_event;
  void *event_user_data;
} NuvrelWebKitOptions;

/**
 * NUVREL_WEBKIT_OPTIONS_INIT:
 *
 * The initializer of a #NuvrelWebKitOptions that gives every default:
 * `NuvrelWebKitOptions options = NUVREL_WEBKIT_OPTIONS_INIT;`
 */
#ifdef __cplusplus
/* Value-initialized, so that no C++ standard or -Wmissing-field-initializers minds. */
#define NUVREL_WEBKIT_OPTIONS_INIT ([] { NuvrelWebKitOptions options_ = {}; options_.struct_size = sizeof options_; return options_; }())
#else
#define NUVREL_WEBKIT_OPTIONS_INIT {.struct_size = sizeof(NuvrelWebKitOptions)}
#endif

/**
 * nuvrel_webkit_options_init:
 * @options: (out caller-allocates): the struct to fill
 * @struct_size: its size as the caller's declaration of it has it
 *   (sizeof(NuvrelWebKitOptions) in C): the library writes that many bytes, never more
 *
 * Fills @options as NUVREL_WEBKIT_OPTIONS_INIT does, for languages without the C preprocessor.
 * Callable from any thread. NULL does nothing.
 */
NUVREL_API void nuvrel_webkit_options_init(NuvrelWebKitOptions *options, size_t struct_size);

NUVREL_API GQuark nuvrel_webkit_error_quark(void);

/**
 * nuvrel_webkit_attach:
 * @view: (transfer none): the view, not yet showing the page
 * @options: (nullable) (transfer none): NULL gives every default; read during the call only
 * @error: (optional): a #NUVREL_WEBKIT_ERROR on failure
 *
 * Adds Nuvrel to @view, on the GTK main thread.
 *
 * Returns: TRUE, or FALSE with @error set.
 */
NUVREL_API gboolean nuvrel_webkit_attach(WebKitWebView *view, const NuvrelWebKitOptions *options, GError **error);

/**
 * nuvrel_webkit_running_downloads:
 * @view: (transfer none): the view
 *
 * On the GTK main thread.
 *
 * Returns: how many downloads of the view's host are running (nuvrel_host_running_downloads()),
 *   those of every view sharing it: what closing the last view would cancel, say, to ask the
 *   user first. 0 when the view has no Nuvrel.
 */
NUVREL_API guint nuvrel_webkit_running_downloads(WebKitWebView *view);

/**
 * nuvrel_webkit_detach:
 * @view: (transfer none): the view
 * @keep_downloads: leave the running downloads for a later run of the app whose script calls
 *   recoverDownloads (nuvrel_host_free_keeping_downloads()), else cancel them
 *   (nuvrel_host_free())
 *
 * Takes Nuvrel off @view now, as destroying the view would: the page loses the bridge, its
 * calls not yet answered are rejected, and the host is freed when no other view has it (the
 * downloads, every view's, then cancelled or kept as @keep_downloads says); the other views go
 * on. For an app that is closing the view. Nothing when the view has no Nuvrel. On the GTK main
 * thread; inside one of the host's callbacks (on_permission) too, the host then being freed once
 * the callback has returned.
 */
NUVREL_API void nuvrel_webkit_detach(WebKitWebView *view, gboolean keep_downloads);

/**
 * nuvrel_webkit_attach_to_host:
 * @view: (transfer none): the view, not yet showing the page
 * @host: (transfer none): a host the app made with nuvrel_host_new() on the view's main context,
 *   whose on_message hands every message on to nuvrel_webkit_host_message()
 * @allowed_origins: (nullable) (array zero-terminated=1) (transfer none): as
 *   NuvrelWebKitOptions.allowed_origins; copied
 * @error: (optional): a #NUVREL_WEBKIT_ERROR on failure
 *
 * Adds Nuvrel to @view as nuvrel_webkit_attach() does, on the app's own host instead of one of
 * this library's: the app's calls and the view's share @host (one engine), as a #NuvrelClient of
 * libnuvrel-glib does with nuvrel_client_attach_web_view(). The view's calls go to @host; their
 * answers and the host's events reach the view through nuvrel_webkit_host_message(). Permission
 * questions stay with @host's own on_permission (no dialog). Several views may share @host; it
 * cannot be shared with views attached by nuvrel_webkit_attach() (the attach fails, one host
 * per process). Before it frees @host, the app calls nuvrel_webkit_host_closing(). On the GTK
 * main thread.
 *
 * Returns: TRUE, or FALSE with @error set.
 */
NUVREL_API gboolean nuvrel_webkit_attach_to_host(WebKitWebView *view, NuvrelHost *host,
                                                 const char *const *allowed_origins, GError **error);

/**
 * nuvrel_webkit_host_message:
 * @host: the host given to nuvrel_webkit_attach_to_host()
 * @message: (transfer none): one message of @host's on_message, @length bytes
 * @length: its length in bytes
 *
 * Hands a message of @host on to the views attached to it: an answer to one of their calls goes
 * to that view, an event to every view. Called from @host's on_message, with every message.
 *
 * Returns: TRUE when @message answered a call of a view (it is none of the app's), else FALSE.
 */
NUVREL_API gboolean nuvrel_webkit_host_message(NuvrelHost *host, const char *message, size_t length);

/**
 * nuvrel_webkit_host_closing:
 * @host: the host given to nuvrel_webkit_attach_to_host()
 *
 * Takes Nuvrel off every view attached to @host, as nuvrel_webkit_detach() does, before the app
 * frees @host. On the GTK main thread, inside @host's on_message too.
 */
NUVREL_API void nuvrel_webkit_host_closing(NuvrelHost *host);

G_END_DECLS

#endif /* NUVREL_NUVREL_WEBKIT_H */
