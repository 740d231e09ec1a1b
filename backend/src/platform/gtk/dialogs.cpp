/*
 * Shows a dialog and returns at once; the user's choice comes later through the dialog's response
 * signal. The caller's callback travels in a heap box that belongs to the signal connection. The
 * response handler moves the callback out of the box, lets go of the dialog and then calls it.
 */
#include "platform/gtk/dialogs.h"

#include <memory>

#include "platform/gtk/main_thread.h"

namespace vorlen::platform::gtk {
namespace {

void on_path_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Once moved out, the callback no longer depends on how long the dialog and its signal
  // connection last.
  PathChosen done = std::move(*static_cast<PathChosen*>(data));
  std::optional<std::string> chosen;
  // Cancelling or closing the picker leaves `chosen` empty, and so does an accepted choice that
  // has no local file name.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = path;
      g_free(path);
    }
  }
  // The reference taken at creation keeps the dialog alive until now.
  g_object_unref(dialog);
  try {
    if (done) done(std::move(chosen));
  } catch (...) {
    // Nothing may unwind through the toolkit's C frames. A command waiting
    // on this choice is answered when its responder is released.
  }
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto done = std::move(*static_cast<std::function<void(bool)>*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  try {
    // Cancel, No and closing the box all come out as false.
    if (done) done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  } catch (...) {
    // Nothing may unwind through the toolkit's C frames.
  }
}

}  // namespace

void choose_path(GtkWindow* parent, const std::string& title, bool folder, PathChosen done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      folder ? "_Select" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // on_path_response asks for a file name, which exists only for local files.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // The box is freed together with the connection, even if no response ever comes.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_path_response),
                        give_to_glib(std::make_unique<PathChosen>(std::move(done))),
                        release_closure_data<PathChosen>, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message(GtkWindow* parent, const std::string& title, const std::string& message,
                  MessageKind kind, MessageButtons buttons, std::function<void(bool)> done) {
  // An error or a warning keeps its icon whatever the buttons are. Info with ok shows the info
  // icon, info with yes_no the question icon.
  GtkMessageType type = kind == MessageKind::error      ? GTK_MESSAGE_ERROR
                        : kind == MessageKind::warning  ? GTK_MESSAGE_WARNING
                        : buttons == MessageButtons::ok ? GTK_MESSAGE_INFO
                                                        : GTK_MESSAGE_QUESTION;
  GtkButtonsType shown = buttons == MessageButtons::ok          ? GTK_BUTTONS_OK
                         : buttons == MessageButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
                                                                : GTK_BUTTONS_YES_NO;
  // The message is passed as an argument of "%s", so a text such as "50% done" is shown as it
  // stands.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, shown, "%s",
      message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response),
                        give_to_glib(std::make_unique<std::function<void(bool)>>(std::move(done))),
                        release_closure_data<std::function<void(bool)>>, GConnectFlags{});
  gtk_widget_show(dialog);
}

}  // namespace vorlen::platform::gtk
