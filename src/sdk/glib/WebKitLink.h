// SPDX-License-Identifier: MIT
#pragma once

#include <glib-object.h>
#include <nuvrel/nuvrel.h>

// WebKit's view type as libnuvrel-webkit's functions take it, named without WebKit's headers: a
// call through a pointer of another parameter type would be undefined.
struct _WebKitWebView;

namespace nuvrel::glib {

// libnuvrel-webkit's attach to an app's own host, reached at run time: libnuvrel-glib links no
// WebKit, so that apps without one can use it. Loaded on first use, from libnuvrel-glib's own
// folder first, and only into a process that has WebKit2 4.1 loaded already (an app's
// WebKitWebView of GTK 3): loading it elsewhere would bring in a second toolkit.
struct WebKitLink {
  gboolean (*attachToHost)(_WebKitWebView* view, NuvrelHost* host, const char* const* allowedOrigins,
                           GError** error);
  gboolean (*hostMessage)(NuvrelHost* host, const char* message, size_t length);
  void (*hostClosing)(NuvrelHost* host);

  // The library's functions, or null with `error` set (G_IO_ERROR_NOT_SUPPORTED) when `view` is
  // no WebKit2 4.1 WebKitWebView or libnuvrel-webkit cannot be loaded.
  static const WebKitLink* forView(GObject* view, GError** error);
};

}  // namespace nuvrel::glib
