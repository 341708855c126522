/* Nuvrel in an app's own WebKitGTK web view (libnuvrel-webkit).
 *
 * nuvrel_webkit_attach adds the bridge to a view: the page-side script, the message channel (in
 * a script world of its own, out of the page's reach), an in-process Nuvrel host whose main queue
 * is the view's main context (the GTK main loop's thread), and the photo library's permission
 * dialog. Only top-level pages of the allowed origins get `window.Nuvrel`; frames, and pages of
 * any other origin, get nothing and can start nothing. Origins are compared exactly: scheme,
 * host and port.
 *
 * Everything runs on the GTK main thread; call it from there, before the view loads the page.
 * The host lives as long as the view (or until nuvrel_webkit_detach); destroying the view cancels
 * its downloads. One attached view per process at a time (one Nuvrel host per process).
 */
#ifndef NUVREL_NUVREL_WEBKIT_H
#define NUVREL_NUVREL_WEBKIT_H

#include <nuvrel/nuvrel.h>
#include <webkit2/webkit2.h>

G_BEGIN_DECLS

#define NUVREL_WEBKIT_ERROR (nuvrel_webkit_error_quark())

typedef enum {
  NUVREL_WEBKIT_ERROR_INVALID_ORIGIN,  /* an allowed origin that is no scheme://host[:port] */
  NUVREL_WEBKIT_ERROR_ATTACHED,        /* the view has Nuvrel already */
  NUVREL_WEBKIT_ERROR_HOST,            /* the host could not be made (the message says why) */
} NuvrelWebKitError;

/* A zero-filled struct gives every default. Fields are only ever added at the end. */
typedef struct NuvrelWebKitOptions {
  /* The host's options; glib_main_context is ignored (the view's main context is used). */
  NuvrelHostOptions host;
  /* NULL-terminated origins whose top-level pages get window.Nuvrel, such as
   * "my-app://app" (a scheme the app registered) or "http://127.0.0.1:5173" (a dev server).
   * NULL or empty: no page gets it. */
  const char *const *allowed_origins;
  /* The app's name in the permission dialog; NULL: the bundle id. */
  const char *app_name;
} NuvrelWebKitOptions;

NUVREL_API GQuark nuvrel_webkit_error_quark(void);

/* Adds Nuvrel to `view`. `options` may be NULL. When host.on_permission is NULL and
 * photos_access is "ask", the question is a modal dialog over the view's window. FALSE and
 * `error` set on failure. */
NUVREL_API gboolean nuvrel_webkit_attach(WebKitWebView *view, const NuvrelWebKitOptions *options, GError **error);

/* How many downloads of the view's host are running (nuvrel_host_running_downloads): what closing
 * the view would cancel, say, to ask the user first. 0 when the view has no Nuvrel. */
NUVREL_API guint nuvrel_webkit_running_downloads(WebKitWebView *view);

/* Takes Nuvrel off `view` now, as destroying the view would: the page loses the bridge, the host
 * is freed. With keep_downloads the running downloads are left for a later run of the app whose
 * script calls recoverDownloads (nuvrel_host_free_keeping_downloads), else they are cancelled
 * (nuvrel_host_free). For an app that is closing the view. Nothing when the view has no Nuvrel. */
NUVREL_API void nuvrel_webkit_detach(WebKitWebView *view, gboolean keep_downloads);

G_END_DECLS

#endif /* NUVREL_NUVREL_WEBKIT_H */
