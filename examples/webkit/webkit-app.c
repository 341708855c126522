/* SPDX-License-Identifier: MIT */
/* A WebKitGTK app that attaches Nuvrel to its own web view and loads its own page.
 *
 *   webkit-app URL [LIBRARY_DIR [DATA_DIR]]
 *
 * Pages of URL's origin get window.Nuvrel; no other page or frame does. */
#include <gtk/gtk.h>
#include <nuvrel/nuvrel-webkit.h>

/* Shows one web page in a GTK window with Nuvrel attached to the view. The URL argument is used
   twice: its origin becomes the only one allowed to reach the plugin, and the whole URL is loaded
   once attaching has succeeded. The GTK main loop then runs until the window is destroyed. */
int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    g_printerr("usage: %s URL [LIBRARY_DIR [DATA_DIR]]\n", argv[0]);
    return 2;
  }
  GUri *uri = g_uri_parse(argv[1], G_URI_FLAGS_NONE, NULL);
  if (!uri) {
    g_printerr("webkit-app: %s is no URL\n", argv[1]);
    return 2;
  }
  char *origin = g_uri_get_port(uri) >= 0
                     ? g_strdup_printf("%s://%s:%d", g_uri_get_scheme(uri), g_uri_get_host(uri), g_uri_get_port(uri))
                     : g_strdup_printf("%s://%s", g_uri_get_scheme(uri), g_uri_get_host(uri));
  /* The scheme and host strings belong to the GUri, so it is released only after they are copied
     into the origin. */
  g_uri_unref(uri);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_set_title(GTK_WINDOW(window), "Nuvrel example");
  WebKitWebView *view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  const char *origins[] = {origin, NULL};
  NuvrelHostOptions host = NUVREL_HOST_OPTIONS_INIT;
  host.bundle_id = "org.nuvrel.example.webkit";
  host.library_dir = argc > 2 ? argv[2] : NULL;
  host.data_dir = argc > 3 ? argv[3] : NULL;
  host.photos_access = "authorized";
  NuvrelWebKitOptions options = NUVREL_WEBKIT_OPTIONS_INIT;
  options.host = &host;
  options.allowed_origins = origins;
  options.app_name = "Nuvrel example";
  GError *error = NULL;
  if (!nuvrel_webkit_attach(view, &options, &error)) {
    g_printerr("webkit-app: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  g_free(origin);

  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
