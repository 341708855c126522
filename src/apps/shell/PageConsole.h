// SPDX-License-Identifier: MIT
#pragma once

#include <webkit2/webkit2.h>

namespace nuvrel {

// Copies what the top page writes to its console, and its uncaught errors and unhandled
// rejections, to a file descriptor, one line each:
//   nuvrel-shell: console.warn: the text
//   nuvrel-shell: uncaught error: ReferenceError: x is not defined (nuvrel-app://app/a.js:3:5)
// A script in the page's world hands each message as a DOM event to a script in a world of its
// own, the one world with the native handler: page scripts and frames have no handle on it.
// Control characters are shown escaped, so that a page cannot forge another line.
class PageConsole {
 public:
  static constexpr const char* kWorldName = "nuvrel-console";
  static constexpr const char* kHandlerName = "nuvrelConsole";

  // Before the view loads a page.
  PageConsole(WebKitUserContentManager* manager, int fd);
  ~PageConsole();
  PageConsole(const PageConsole&) = delete;
  PageConsole& operator=(const PageConsole&) = delete;

 private:
  static void scriptMessageReceived(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                    PageConsole* console);

  WebKitUserContentManager* manager_;
  int fd_;
};

}  // namespace nuvrel
