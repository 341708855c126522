// SPDX-License-Identifier: MIT
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "apps/shell/AppDirectory.h"

namespace nuvrel {

// Serves the app folder under "nuvrel-app://app/", the one origin the app runs in. The scheme is
// secure (a secure context, like https) and display-isolated: pages of other schemes can neither
// frame, link to nor load its URLs, so a foreign page cannot pull an app page into its frame.
class AppSchemeHandler {
 public:
  static constexpr const char* kScheme = "nuvrel-app";
  static constexpr const char* kHost = "app";
  // The origin's prefix of every app URL: "nuvrel-app://app/".
  static std::string originPrefix();
  static bool isAppURI(const char* uri);

  // Registers the scheme on `context`; the handler lives as long as the context.
  static void registerOn(WebKitWebContext* context, AppDirectory directory);

 private:
  explicit AppSchemeHandler(AppDirectory directory) : directory_(std::move(directory)) {}
  static void uriSchemeRequest(WebKitURISchemeRequest* request, gpointer handler);
  void respond(WebKitURISchemeRequest* request) const;

  AppDirectory directory_;
};

}  // namespace nuvrel
