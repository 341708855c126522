// SPDX-License-Identifier: MIT
// The C API of libnuvrel-webkit (include/nuvrel/nuvrel-webkit.h). No exception leaves it.

#include <nuvrel/nuvrel-webkit.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "sdk/SizedStruct.h"
#include "sdk/webkit/AllowedOrigins.h"
#include "sdk/webkit/WebKitAttachment.h"

namespace {

// The size of 1.0's NuvrelWebKitOptions: up to the end of its last field.
constexpr size_t kWebKitOptionsSize_1_0 = offsetof(NuvrelWebKitOptions, app_name) + sizeof(const char*);

// GLib calls this when the view's data entry is cleared or the view itself is finalized, whichever
// comes first.
void destroyAttachment(gpointer attachment) { delete static_cast<nuvrel::WebKitAttachment*>(attachment); }

// The NULL-terminated origins of an attach, normalized; nothing, with `error` set, on one that is
// no origin.
std::optional<nuvrel::AllowedOrigins> allowedOrigins(const char* const* given, GError** error) {
  nuvrel::AllowedOrigins origins;
  for (const char* const* origin = given; origin && *origin; ++origin) {
    auto normal = nuvrel::AllowedOrigins::normalize(*origin);
    if (!normal) {
      g_set_error(error, NUVREL_WEBKIT_ERROR, NUVREL_WEBKIT_ERROR_INVALID_ORIGIN,
                  "\"%s\" is no origin: give scheme://host or scheme://host:port, without a path", *origin);
      return std::nullopt;
    }
    origins.add(*normal);
  }
  return origins;
}

bool attached(WebKitWebView* view, GError** error) {
  if (!g_object_get_data(G_OBJECT(view), nuvrel::WebKitAttachment::kDataKey)) return false;
  g_set_error(error, NUVREL_WEBKIT_ERROR, NUVREL_WEBKIT_ERROR_ATTACHED, "This web view has Nuvrel already");
  return true;
}

// Reads the origins, makes the view's attachment with `make` and hangs it on the view; a failure
// is set in `error`, the host's as NUVREL_WEBKIT_ERROR_HOST.
gboolean attachWith(WebKitWebView* view, const char* const* allowedOriginsGiven, GError** error,
                    const std::function<nuvrel::WebKitAttachment*(nuvrel::AllowedOrigins)>& make) {
  try {
    auto origins = allowedOrigins(allowedOriginsGiven, error);
    if (!origins) return FALSE;
    nuvrel::WebKitAttachment* attachment = make(std::move(*origins));
    g_object_set_data_full(G_OBJECT(view), nuvrel::WebKitAttachment::kDataKey, attachment, destroyAttachment);
    return TRUE;
  } catch (const std::exception& failure) {
    g_set_error(error, NUVREL_WEBKIT_ERROR, NUVREL_WEBKIT_ERROR_HOST, "%s", failure.what());
  } catch (...) {
    g_set_error(error, NUVREL_WEBKIT_ERROR, NUVREL_WEBKIT_ERROR_HOST, "Nuvrel could not be attached");
  }
  return FALSE;
}

}  // namespace

extern "C" {

void nuvrel_webkit_options_init(NuvrelWebKitOptions* options, size_t struct_size) {
  nuvrel::SizedStruct::init(options, struct_size);
}

GQuark nuvrel_webkit_error_quark(void) { return g_quark_from_static_string("nuvrel-webkit-error-quark"); }

gboolean nuvrel_webkit_attach(WebKitWebView* view, const NuvrelWebKitOptions* options, GError** error) {
  g_return_val_if_fail(WEBKIT_IS_WEB_VIEW(view), FALSE);
  if (attached(view, error)) return FALSE;
  try {
    // The app's structs as this library knows them; the host's options are handed on to
    // nuvrel_host_new in this library's size.
    NuvrelWebKitOptions given = NUVREL_WEBKIT_OPTIONS_INIT;
    if (options) given = nuvrel::SizedStruct::read(*options, kWebKitOptionsSize_1_0, "NuvrelWebKitOptions");
    NuvrelHostOptions host = NUVREL_HOST_OPTIONS_INIT;
    if (given.host) host = nuvrel::SizedStruct::read(*given.host, nuvrel::SizedStruct::kHostOptionsSize_1_0, "NuvrelHostOptions");
    given.host = &host;
    return attachWith(view, given.allowed_origins, error, [&](nuvrel::AllowedOrigins origins) {
      return new nuvrel::WebKitAttachment(view, std::move(origins), given);
    });
  } catch (const std::exception& failure) {
    g_set_error(error, NUVREL_WEBKIT_ERROR, NUVREL_WEBKIT_ERROR_HOST, "%s", failure.what());
  } catch (...) {
    g_set_error(error, NUVREL_WEBKIT_ERROR, NUVREL_WEBKIT_ERROR_HOST, "Nuvrel could not be attached");
  }
  return FALSE;
}

gboolean nuvrel_webkit_attach_to_host(WebKitWebView* view, NuvrelHost* host, const char* const* allowed_origins,
                                      GError** error) {
  g_return_val_if_fail(WEBKIT_IS_WEB_VIEW(view) && host, FALSE);
  if (attached(view, error)) return FALSE;
  return attachWith(view, allowed_origins, error, [&](nuvrel::AllowedOrigins origins) {
    return new nuvrel::WebKitAttachment(view, std::move(origins), host);
  });
}

gboolean nuvrel_webkit_host_message(NuvrelHost* host, const char* message, size_t length) {
  if (!host || !message) return FALSE;
  try {
    return nuvrel::SharedHost::deliverTo(host, std::string(message, length)) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

void nuvrel_webkit_host_closing(NuvrelHost* host) {
  if (host) nuvrel::SharedHost::closing(host);
}

// A view without an attachment counts as 0 downloads.
guint nuvrel_webkit_running_downloads(WebKitWebView* view) {
  g_return_val_if_fail(WEBKIT_IS_WEB_VIEW(view), 0);
  auto* attachment =
      static_cast<nuvrel::WebKitAttachment*>(g_object_get_data(G_OBJECT(view), nuvrel::WebKitAttachment::kDataKey));
  return attachment ? static_cast<guint>(attachment->runningDownloads()) : 0;
}

void nuvrel_webkit_detach(WebKitWebView* view, gboolean keep_downloads) {
  g_return_if_fail(WEBKIT_IS_WEB_VIEW(view));
  auto* attachment =
      static_cast<nuvrel::WebKitAttachment*>(g_object_get_data(G_OBJECT(view), nuvrel::WebKitAttachment::kDataKey));
  if (!attachment) return;
  if (keep_downloads) attachment->keepDownloads();
  attachment->rejectOpenCalls();
  // The view's data lets go of it: the attachment goes, its host with it.
  g_object_set_data(G_OBJECT(view), nuvrel::WebKitAttachment::kDataKey, nullptr);
}

}  // extern "C"
