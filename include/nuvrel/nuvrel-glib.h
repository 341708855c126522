/* SPDX-License-Identifier: MIT */
/* Nuvrel for GLib apps: a typed GObject API over libnuvrel's in-process host.
 *
 * A #NuvrelClient makes the host (nuvrel_host_new()) on the thread-default main context of the
 * thread that makes it, posts the plugin's JSON calls for the app and reads their answers: its
 * async calls take a #GCancellable and finish with a #GError of the #NUVREL_CLIENT_ERROR domain
 * when the host rejects them; the host's events become signals. Every call and every callback
 * runs on that context: make the client, call it and drop it on that thread, which must go on
 * iterating the context while the client lives.
 *
 * One client per process at a time, as there is one host.
 */
#ifndef NUVREL_NUVREL_GLIB_H
#define NUVREL_NUVREL_GLIB_H

#include <gio/gio.h>
#include <nuvrel/nuvrel.h>

G_BEGIN_DECLS

/**
 * NUVREL_CLIENT_ERROR:
 *
 * The error domain of the host's rejections; the codes are #NuvrelClientError.
 */
#define NUVREL_CLIENT_ERROR (nuvrel_client_error_quark())

/**
 * NuvrelClientError:
 * @NUVREL_CLIENT_ERROR_INVALID_ARGUMENT: an option is missing or of the wrong kind ("INVALID_ARGUMENT")
 * @NUVREL_CLIENT_ERROR_INVALID_URL: the URL is not an http or https URL that can be downloaded ("INVALID_URL")
 * @NUVREL_CLIENT_ERROR_PERMISSION_DENIED: access to the photo library was refused ("PERMISSION_DENIED")
 * @NUVREL_CLIENT_ERROR_NOT_FOUND: no plugin or method of that name ("NOT_FOUND")
 * @NUVREL_CLIENT_ERROR_INVALID_MESSAGE: the message itself could not be used ("INVALID_MESSAGE")
 * @NUVREL_CLIENT_ERROR_INTERNAL: the host failed while it handled the call, or answered with a
 *   code this library does not know ("INTERNAL")
 *
 * The reject codes of the host, as #GError codes; the error's message is the host's, unchanged.
 */
typedef enum {
  NUVREL_CLIENT_ERROR_INVALID_ARGUMENT,
  NUVREL_CLIENT_ERROR_INVALID_URL,
  NUVREL_CLIENT_ERROR_PERMISSION_DENIED,
  NUVREL_CLIENT_ERROR_NOT_FOUND,
  NUVREL_CLIENT_ERROR_INVALID_MESSAGE,
  NUVREL_CLIENT_ERROR_INTERNAL
} NuvrelClientError;

/**
 * nuvrel_client_error_quark:
 *
 * The quark of the error domain.
 *
 * Returns: the quark of #NUVREL_CLIENT_ERROR.
 */
NUVREL_API GQuark nuvrel_client_error_quark(void);

/**
 * nuvrel_client_error_get_type:
 *
 * The type of the error codes.
 *
 * Returns: the #GType of #NuvrelClientError.
 */
NUVREL_API GType nuvrel_client_error_get_type(void);
#define NUVREL_TYPE_CLIENT_ERROR (nuvrel_client_error_get_type())

/**
 * NuvrelDownload:
 *
 * A snapshot of one download, as the host told it: it does not change afterwards.
 */
#define NUVREL_TYPE_DOWNLOAD (nuvrel_download_get_type())
#ifndef __GI_SCANNER__ /* exported; the declaration below is the one introspection reads */
NUVREL_API GType nuvrel_download_get_type(void);
#endif
G_DECLARE_FINAL_TYPE(NuvrelDownload, nuvrel_download, NUVREL, DOWNLOAD, GObject)

/**
 * NuvrelDownload:id:
 *
 * The download's id.
 */

/**
 * NuvrelDownload:status:
 *
 * The status, as the scripts see it ("STATUS_RUNNING", "STATUS_SUCCESSFUL", ...).
 */

/**
 * NuvrelDownload:reason:
 *
 * Why the download failed, "NONE" otherwise.
 */

/**
 * NuvrelDownload:filename:
 *
 * The file name the video is saved under.
 */

/**
 * NuvrelDownload:bytes-downloaded:
 *
 * The bytes received so far, -1 when the snapshot does not say.
 */

/**
 * NuvrelDownload:total-bytes:
 *
 * The size of the body, -1 when unknown.
 */

/**
 * nuvrel_download_get_id:
 * @download: a #NuvrelDownload
 *
 * The download's id (#NuvrelDownload:id).
 *
 * Returns: the download's id, which nuvrel_client_cancel_async() takes.
 */
NUVREL_API gint64 nuvrel_download_get_id(NuvrelDownload *download);

/**
 * nuvrel_download_get_status:
 * @download: a #NuvrelDownload
 *
 * The download's status (#NuvrelDownload:status).
 *
 * Returns: (transfer none): the status, the text the scripts see: "STATUS_RUNNING",
 *   "STATUS_SUCCESSFUL", "STATUS_FAILED", ...
 */
NUVREL_API const char *nuvrel_download_get_status(NuvrelDownload *download);

/**
 * nuvrel_download_get_reason:
 * @download: a #NuvrelDownload
 *
 * Why the download failed (#NuvrelDownload:reason).
 *
 * Returns: (transfer none): why it failed ("ERROR: HTTP 404 Not Found", say), "NONE" otherwise.
 */
NUVREL_API const char *nuvrel_download_get_reason(NuvrelDownload *download);

/**
 * nuvrel_download_get_filename:
 * @download: a #NuvrelDownload
 *
 * The download's file name (#NuvrelDownload:filename).
 *
 * Returns: (transfer none): the file name the video is saved under.
 */
NUVREL_API const char *nuvrel_download_get_filename(NuvrelDownload *download);

/**
 * nuvrel_download_get_bytes_downloaded:
 * @download: a #NuvrelDownload
 *
 * The bytes received (#NuvrelDownload:bytes-downloaded).
 *
 * Returns: the bytes received so far, -1 when the snapshot does not say.
 */
NUVREL_API gint64 nuvrel_download_get_bytes_downloaded(NuvrelDownload *download);

/**
 * nuvrel_download_get_total_bytes:
 * @download: a #NuvrelDownload
 *
 * The size of the body (#NuvrelDownload:total-bytes).
 *
 * Returns: the size of the body, -1 when unknown.
 */
NUVREL_API gint64 nuvrel_download_get_total_bytes(NuvrelDownload *download);

/**
 * NuvrelClientPermission:
 *
 * The photo library's question, given by #NuvrelClient::permission-requested: may the app add
 * videos? Answered once with nuvrel_client_permission_answer(), at once or later; one that is
 * dropped unanswered is refused.
 */
#define NUVREL_TYPE_CLIENT_PERMISSION (nuvrel_client_permission_get_type())
#ifndef __GI_SCANNER__ /* exported; the declaration below is the one introspection reads */
NUVREL_API GType nuvrel_client_permission_get_type(void);
#endif
G_DECLARE_FINAL_TYPE(NuvrelClientPermission, nuvrel_client_permission, NUVREL, CLIENT_PERMISSION, GObject)

/**
 * nuvrel_client_permission_get_bundle_id:
 * @permission: a #NuvrelClientPermission
 *
 * The app that asks.
 *
 * Returns: (transfer none): the id of the app that asks.
 */
NUVREL_API const char *nuvrel_client_permission_get_bundle_id(NuvrelClientPermission *permission);

/**
 * nuvrel_client_permission_answer:
 * @permission: a #NuvrelClientPermission
 * @allowed: %TRUE to let the app add to the photo library, %FALSE to refuse
 *
 * Answers the question; only the first answer counts, later ones do nothing. Callable from any
 * thread.
 */
NUVREL_API void nuvrel_client_permission_answer(NuvrelClientPermission *permission, gboolean allowed);

/**
 * NuvrelClient:
 *
 * The in-process host of the app, made with nuvrel_client_new() or g_initable_new().
 *
 * Dropping the last reference takes the host down (its running downloads are cancelled). The
 * last reference may be dropped anywhere on the client's thread, inside the client's own signal
 * handlers and async callbacks too: no handler or callback runs after that, and a host dropped
 * inside one is freed from an idle source of the client's context once the handler has returned,
 * so a new client can be made after the context has iterated once more.
 */
#define NUVREL_TYPE_CLIENT (nuvrel_client_get_type())
#ifndef __GI_SCANNER__ /* exported; the declaration below is the one introspection reads */
NUVREL_API GType nuvrel_client_get_type(void);
#endif
G_DECLARE_FINAL_TYPE(NuvrelClient, nuvrel_client, NUVREL, CLIENT, GObject)

/**
 * NuvrelClient:bundle-id:
 *
 * The app's id, which names its data folder and its permission; %NULL: "org.nuvrel.host".
 */

/**
 * NuvrelClient:data-dir:
 *
 * The app's data folder; %NULL: $XDG_DATA_HOME/<bundle id>.
 */

/**
 * NuvrelClient:library-dir:
 *
 * The photo library shared by the user's apps; %NULL: $NUVREL_PHOTO_LIBRARY, else
 * $XDG_DATA_HOME/nuvrel/PhotoLibrary.
 */

/**
 * NuvrelClient:photos-access:
 *
 * The answer a permission request gets: "authorized", "denied", "restricted", "limited" or
 * "ask" (%NULL): #NuvrelClient::permission-requested is emitted.
 */

/**
 * NuvrelClient:videos-dir:
 *
 * Where the library files its videos, one folder per album; %NULL: the library's default.
 */

/**
 * NuvrelClient:retries:
 *
 * Further attempts at a transfer that fails for a while: 0 the default (3), 1 to 100 that
 * many, -1 none.
 */

/**
 * NuvrelClient:max-transfers:
 *
 * The most downloads on the wire at once; 0: the default (32).
 */

/**
 * NuvrelClient:running-downloads:
 *
 * How many downloads are transferring, notified when it changes: an app may hold itself
 * alive while it is not 0.
 */

/**
 * NuvrelClient::download-progress:
 * @client: the client
 * @download: a running download, with its bytes so far
 *
 * Emitted about once a second while downloads run, once for each running download.
 */

/**
 * NuvrelClient::download-complete:
 * @client: the client
 * @download: the download that ended: "STATUS_SUCCESSFUL" once the video is in its album,
 *   else "STATUS_FAILED" and its reason
 *
 * Emitted once for each download that ends, a cancelled one excepted.
 */

/**
 * NuvrelClient::permission-requested:
 * @client: the client
 * @permission: the question, to answer once with nuvrel_client_permission_answer(), at once or
 *   later (keep a reference)
 *
 * The photo library asks whether the app may add videos (#NuvrelClient:photos-access "ask").
 * The calls after the one that asks wait for the answer.
 *
 * Returns: %TRUE when the handler answers @permission (or will), %FALSE to leave it to
 *   another handler; when none takes it the request is refused.
 */

/**
 * nuvrel_client_new:
 * @cancellable: (nullable): not used (the host is made at once); for #GInitable's form
 * @error: the reason the host could not be made (#G_IO_ERROR_FAILED, naming the property to
 *   mend)
 * @first_property_name: (nullable): the name of the first property to set, or %NULL
 * @...: its value, then further name/value pairs, ending with %NULL
 *
 * Makes a client and its host on the calling thread's thread-default main context, with the
 * construct-only properties given (#NuvrelClient:bundle-id, #NuvrelClient:photos-access, ...).
 *
 * Returns: (transfer full) (nullable): the client, or %NULL with @error set.
 */
NUVREL_API NuvrelClient *nuvrel_client_new(GCancellable *cancellable, GError **error,
                                           const char *first_property_name, ...) G_GNUC_NULL_TERMINATED;

/**
 * nuvrel_client_get_running_downloads:
 * @client: a #NuvrelClient
 *
 * The downloads transferring now (#NuvrelClient:running-downloads).
 *
 * Returns: how many downloads are transferring (#NuvrelClient:running-downloads).
 */
NUVREL_API guint nuvrel_client_get_running_downloads(NuvrelClient *client);

/**
 * nuvrel_client_save_video_async:
 * @client: a #NuvrelClient
 * @url: the video's http or https URL
 * @album: the album to save it into
 * @filename: the file name to save it under
 * @cancellable: (nullable): cancelling it before the answer finishes the call with
 *   #G_IO_ERROR_CANCELLED; a download the host had started goes on
 * @callback: (scope async): called on the client's context when the call has finished
 * @user_data: (closure): given to @callback
 *
 * Starts a download (the plugin's saveVideo).
 */
NUVREL_API void nuvrel_client_save_video_async(NuvrelClient *client, const char *url, const char *album,
                                               const char *filename, GCancellable *cancellable,
                                               GAsyncReadyCallback callback, gpointer user_data);

/**
 * nuvrel_client_save_video_finish:
 * @client: a #NuvrelClient
 * @result: the result given to the callback
 * @error: a #NUVREL_CLIENT_ERROR when the host rejected the call
 *
 * Finishes nuvrel_client_save_video_async().
 *
 * Returns: (transfer full): the new download, or %NULL with @error set.
 */
NUVREL_API NuvrelDownload *nuvrel_client_save_video_finish(NuvrelClient *client, GAsyncResult *result,
                                                           GError **error);

/**
 * nuvrel_client_cancel_async:
 * @client: a #NuvrelClient
 * @id: the download's id (nuvrel_download_get_id())
 * @cancellable: (nullable): cancelling it before the answer finishes the call with
 *   #G_IO_ERROR_CANCELLED
 * @callback: (scope async): called on the client's context when the call has finished
 * @user_data: (closure): given to @callback
 *
 * Cancels a download (the plugin's cancel): its partial file is removed and no
 * #NuvrelClient::download-complete is emitted for it. An id the host does not know succeeds.
 */
NUVREL_API void nuvrel_client_cancel_async(NuvrelClient *client, gint64 id, GCancellable *cancellable,
                                           GAsyncReadyCallback callback, gpointer user_data);

/**
 * nuvrel_client_cancel_finish:
 * @client: a #NuvrelClient
 * @result: the result given to the callback
 * @error: a #NUVREL_CLIENT_ERROR when the host rejected the call
 *
 * Finishes nuvrel_client_cancel_async().
 *
 * Returns: %TRUE, or %FALSE with @error set.
 */
NUVREL_API gboolean nuvrel_client_cancel_finish(NuvrelClient *client, GAsyncResult *result, GError **error);

/**
 * nuvrel_client_cancel_all_downloads_async:
 * @client: a #NuvrelClient
 * @cancellable: (nullable): cancelling it before the answer finishes the call with
 *   #G_IO_ERROR_CANCELLED
 * @callback: (scope async): called on the client's context when the call has finished
 * @user_data: (closure): given to @callback
 *
 * Cancels every download (the plugin's cancelAllDownloads).
 */
NUVREL_API void nuvrel_client_cancel_all_downloads_async(NuvrelClient *client, GCancellable *cancellable,
                                                         GAsyncReadyCallback callback, gpointer user_data);

/**
 * nuvrel_client_cancel_all_downloads_finish:
 * @client: a #NuvrelClient
 * @result: the result given to the callback
 * @error: a #NUVREL_CLIENT_ERROR when the host rejected the call
 *
 * Finishes nuvrel_client_cancel_all_downloads_async().
 *
 * Returns: %TRUE, or %FALSE with @error set.
 */
NUVREL_API gboolean nuvrel_client_cancel_all_downloads_finish(NuvrelClient *client, GAsyncResult *result,
                                                              GError **error);

/**
 * nuvrel_client_get_active_downloads_async:
 * @client: a #NuvrelClient
 * @cancellable: (nullable): cancelling it before the answer finishes the call with
 *   #G_IO_ERROR_CANCELLED
 * @callback: (scope async): called on the client's context when the call has finished
 * @user_data: (closure): given to @callback
 *
 * Asks for every download the host knows of (the plugin's getActiveDownloads).
 */
NUVREL_API void nuvrel_client_get_active_downloads_async(NuvrelClient *client, GCancellable *cancellable,
                                                         GAsyncReadyCallback callback, gpointer user_data);

/**
 * nuvrel_client_get_active_downloads_finish:
 * @client: a #NuvrelClient
 * @result: the result given to the callback
 * @error: a #NUVREL_CLIENT_ERROR when the host rejected the call
 *
 * Finishes nuvrel_client_get_active_downloads_async().
 *
 * Returns: (transfer full): a list of #NuvrelDownload in the order of their ids, or %NULL with
 *   @error set.
 */
NUVREL_API GListModel *nuvrel_client_get_active_downloads_finish(NuvrelClient *client, GAsyncResult *result,
                                                                GError **error);

/**
 * nuvrel_client_recover_downloads_async:
 * @client: a #NuvrelClient
 * @cancellable: (nullable): cancelling it before the answer finishes the call with
 *   #G_IO_ERROR_CANCELLED
 * @callback: (scope async): called on the client's context when the call has finished
 * @user_data: (closure): given to @callback
 *
 * Takes back the downloads of the app's journal (the plugin's recoverDownloads).
 */
NUVREL_API void nuvrel_client_recover_downloads_async(NuvrelClient *client, GCancellable *cancellable,
                                                      GAsyncReadyCallback callback, gpointer user_data);

/**
 * nuvrel_client_recover_downloads_finish:
 * @client: a #NuvrelClient
 * @result: the result given to the callback
 * @error: a #NUVREL_CLIENT_ERROR when the host rejected the call
 *
 * Finishes nuvrel_client_recover_downloads_async().
 *
 * Returns: (transfer full): a list of the #NuvrelDownload taken back, in the order of their ids
 *   (empty when none), or %NULL with @error set.
 */
NUVREL_API GListModel *nuvrel_client_recover_downloads_finish(NuvrelClient *client, GAsyncResult *result,
                                                             GError **error);

/**
 * nuvrel_client_attach_web_view:
 * @client: a #NuvrelClient
 * @web_view: (type GObject.Object) (transfer none): the app's own WebKitWebView (WebKit2 4.1,
 *   GTK 3: `WebKit2.WebView` through introspection), not yet showing the page
 * @allowed_origins: (nullable) (array zero-terminated=1) (transfer none): the origins whose
 *   top-level pages get `window.Nuvrel`, such as "http://127.0.0.1:5173" (scheme://host[:port],
 *   compared exactly); %NULL or empty: no page gets it
 * @error: #G_IO_ERROR_NOT_SUPPORTED when @web_view is no such view or libnuvrel-webkit is not
 *   installed beside this library; else libnuvrel-webkit's error (an origin that is none, a
 *   view that has Nuvrel already, another host for the process's views)
 *
 * Gives the pages of @web_view the plugin on the client's own host, as libnuvrel-webkit's
 * nuvrel_webkit_attach() does for an app in C: one engine for the app and its pages. The pages'
 * downloads are the client's too: they are in #NuvrelClient:running-downloads and
 * nuvrel_client_get_active_downloads_async(), and their events are the client's signals as well
 * as the pages'. Their permission questions come to #NuvrelClient::permission-requested (or
 * #NuvrelClient:photos-access answers them): no dialog is shown.
 *
 * libnuvrel-webkit is loaded when first needed, so that libnuvrel-glib itself links no WebKit.
 * The view keeps Nuvrel until it is destroyed or the client is disposed (its pages then lose
 * it). Call it on the client's thread, which must be the view's (the GTK main thread).
 *
 * Returns: %TRUE, or %FALSE with @error set.
 */
NUVREL_API gboolean nuvrel_client_attach_web_view(NuvrelClient *client, GObject *web_view,
                                                  const char *const *allowed_origins, GError **error);

G_END_DECLS

#endif /* NUVREL_NUVREL_GLIB_H */
