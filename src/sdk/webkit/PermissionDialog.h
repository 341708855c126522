// SPDX-License-Identifier: MIT
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace nuvrel {

// Asks the user, in a modal dialog over the app's window, whether the app may add videos to the
// photo library: "Allow" or "Don't Allow". Closing the dialog, or the window going away with
// it, refuses.
class PermissionDialog {
 public:
  static constexpr const char* kTitle = "Photo library access";

  // On the main thread; returns at once and calls `answer` there once, when the user chose.
  static void ask(GtkWindow* parent, const std::string& appName, std::function<void(bool allowed)> answer);

 private:
  static void response(GtkDialog* dialog, gint responseId, gpointer pending);
  static void destroy(GtkWidget* dialog, gpointer pending);
};

}  // namespace nuvrel
