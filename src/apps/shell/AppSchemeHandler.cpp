// SPDX-License-Identifier: MIT
#include "apps/shell/AppSchemeHandler.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace nuvrel {
namespace {

// Sends `stream` with an HTTP status and a Content-Type header: scripts read the type from the
// headers (fetch), and the engine is told not to guess another.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, guint status, const char* phrase,
            const std::string& type) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, phrase);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finishWithStatus(WebKitURISchemeRequest* request, guint status, const char* phrase) {
  std::string body = std::to_string(status) + " " + phrase + "\n";
  GInputStream* stream =
      g_memory_input_stream_new_from_data(g_strdup(body.c_str()), static_cast<gssize>(body.size()), g_free);
  finish(request, stream, static_cast<gint64>(body.size()), status, phrase, "text/plain; charset=utf-8");
  g_object_unref(stream);
}

}  // namespace

std::string AppSchemeHandler::originPrefix() { return std::string(kScheme) + "://" + kHost + "/"; }

bool AppSchemeHandler::isAppURI(const char* uri) {
  if (!uri) return false;
  static const std::string prefix = originPrefix();
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

void AppSchemeHandler::registerOn(WebKitWebContext* context, AppDirectory directory) {
  auto* handler = new AppSchemeHandler(std::move(directory));
  webkit_web_context_register_uri_scheme(context, kScheme, uriSchemeRequest, handler,
                                         [](gpointer data) { delete static_cast<AppSchemeHandler*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, kScheme);
}

void AppSchemeHandler::uriSchemeRequest(WebKitURISchemeRequest* request, gpointer handler) {
  static_cast<AppSchemeHandler*>(handler)->respond(request);
}

void AppSchemeHandler::respond(WebKitURISchemeRequest* request) const {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    finishWithStatus(request, 405, "Method Not Allowed");
    return;
  }
  // One host only: "nuvrel-app://other/" is not the app.
  if (!isAppURI(webkit_uri_scheme_request_get_uri(request))) {
    finishWithStatus(request, 404, "Not Found");
    return;
  }
  auto file = directory_.resolve(webkit_uri_scheme_request_get_path(request));
  if (!file) {
    finishWithStatus(request, 404, "Not Found");
    return;
  }
  // The path is canonical; O_NOFOLLOW refuses a symlink swapped in since it was resolved.
  int fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    finishWithStatus(request, 404, "Not Found");
    return;
  }
  GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
  finish(request, stream, static_cast<gint64>(info.st_size), 200, "OK", AppDirectory::mimeTypeFor(*file));
  g_object_unref(stream);
}

}  // namespace nuvrel
