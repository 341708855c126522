// SPDX-License-Identifier: MIT
#include "sdk/webkit/AllowedOrigins.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

namespace nuvrel {
namespace {

// Reduces URIs to origin strings and looks a page's origin up in the stored list. Both parsing
// methods end in the same builder, so a configured origin and a page's URI come out spelled alike.
// The list keeps strings as given, so they must be normalized before they are added.
int defaultPort(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

std::optional<std::string> originFrom(GUri* uri) {
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (!scheme || !host || !*host) return std::nullopt;
  // g_ascii_strdown gives new strings: copied, then freed.
  char* downScheme = g_ascii_strdown(scheme, -1);
  char* downHost = g_ascii_strdown(host, -1);
  const std::string lowerScheme(downScheme);
  const std::string lowerHost(downHost);
  g_free(downScheme);
  g_free(downHost);
  std::string text = lowerScheme + "://";
  // A colon in the host means an IPv6 literal, which GUri gives without its brackets.
  text += lowerHost.find(':') != std::string::npos ? "[" + lowerHost + "]" : lowerHost;
  int port = g_uri_get_port(uri);
  // The port is -1 when the URI names none. For https, 443 is dropped and 8443 kept; a scheme
  // without a known default keeps any port given.
  if (port >= 0 && port != defaultPort(lowerScheme)) text += ":" + std::to_string(port);
  return text;
}

}  // namespace

std::optional<std::string> AllowedOrigins::normalize(const std::string& text) {
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  const char* path = g_uri_get_path(uri);
  // A lone slash still counts as bare.
  bool bare = (!path || !*path || std::strcmp(path, "/") == 0) && !g_uri_get_query(uri) &&
              !g_uri_get_fragment(uri) && !g_uri_get_userinfo(uri);
  auto origin = bare ? originFrom(uri) : std::nullopt;
  g_uri_unref(uri);
  return origin;
}

std::optional<std::string> AllowedOrigins::originOf(const char* text) {
  if (!text) return std::nullopt;
  GUri* uri = g_uri_parse(text, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  auto origin = originFrom(uri);
  g_uri_unref(uri);
  return origin;
}

bool AllowedOrigins::allows(const char* uri) const {
  auto origin = originOf(uri);
  return origin && std::find(origins_.begin(), origins_.end(), *origin) != origins_.end();
}

}  // namespace nuvrel
