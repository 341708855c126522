// SPDX-License-Identifier: MIT
#include "sdk/webkit/PermissionDialog.h"

namespace nuvrel {
namespace {

// Shows the question in a GTK dialog and passes the choice on once. Both signal handlers share one
// heap-held callback: a response gives the answer and destroys the dialog, and the destroy handler
// refuses if nothing was answered yet, then frees the callback.
struct PendingAnswer {
  std::function<void(bool)> answer;

  void give(bool allowed) {
    if (!answer) return;
    // Emptied before the call, so that a callback which leads back here finds nothing left to
    // give.
    auto once = std::move(answer);
    answer = nullptr;
    once(allowed);
  }
};

}  // namespace

void PermissionDialog::ask(GtkWindow* parent, const std::string& appName, std::function<void(bool allowed)> answer) {
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
      GTK_BUTTONS_NONE, "\"%s\" would like to add videos to your photo library.", appName.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "Each finished download is saved as a new video in its album.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Don't Allow", GTK_RESPONSE_REJECT, "Allow", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
  auto* pending = new PendingAnswer{std::move(answer)};
  g_signal_connect(dialog, "response", G_CALLBACK(response), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(destroy), pending);
  gtk_widget_show(dialog);
}

void PermissionDialog::response(GtkDialog* dialog, gint responseId, gpointer pending) {
  // Must come before the destruction, whose handler would otherwise refuse first and free pending.
  // Closing the window gives another response id, which counts as a refusal.
  static_cast<PendingAnswer*>(pending)->give(responseId == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void PermissionDialog::destroy(GtkWidget*, gpointer pending) {
  auto* answer = static_cast<PendingAnswer*>(pending);
  answer->give(false);
  delete answer;
}

}  // namespace nuvrel
