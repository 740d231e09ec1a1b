#pragma once
// Native dialogs: the folder and file picker, and message boxes. Main
// thread only; none blocks the caller, each answers through its callback.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace vorlen::platform::gtk {

using PathChosen = std::function<void(std::optional<std::string>)>;

// A picker modal to `parent` (which may be null). `done` gets the chosen
// local path, or nothing when the user cancelled.
void choose_path(GtkWindow* parent, const std::string& title, bool folder, PathChosen done);

enum class MessageButtons { ok, ok_cancel, yes_no };
enum class MessageKind { info, warning, error };

// A message box modal to `parent`; `done` gets true for OK or Yes.
void show_message(GtkWindow* parent, const std::string& title, const std::string& message,
                  MessageKind kind, MessageButtons buttons, std::function<void(bool)> done);

}  // namespace vorlen::platform::gtk
