// One program per home folder, as the desktop sees it. The lock in the home
// decides which start runs (main/run.cpp); this file lets a later start hand
// over to the running one: the running program registers the application's
// identifier on the session bus with an action "present" whose state names
// its home, and a later start on the same home activates that action. Without
// a session bus, or when the name belongs to a program of another home, the
// later start only says that the program is already running.

#include <gio/gio.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "platform/gtk/dialogs.h"
#include "platform/gtk/gtk_shell.h"

namespace vorlen::platform {
namespace gtk {
namespace {

constexpr const char* kPresentAction = "present";
// A running program answers at once; one that hangs must not hold up this start.
constexpr int kCallTimeoutMs = 5000;

void on_present(GSimpleAction*, GVariant*, gpointer data) {
  if (auto shell = locked_shell(data)) shell->present();
}

// The desktop activating the application (its launcher, a second start)
// also brings the window up.
void on_activate(GApplication*, gpointer data) {
  if (auto shell = locked_shell(data)) shell->present();
}

// The state names this program's home; nobody else may change it.
void on_change_state(GSimpleAction*, GVariant*, gpointer) {}

// GApplication's object path for an identifier: "/" and the identifier with
// "." made "/" and "-" made "_".
std::string object_path_of(std::string_view id) {
  std::string path = "/";
  for (char c : id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

GVariant* call_actions(GDBusConnection* bus, const char* method, GVariant* args,
                       const GVariantType* reply_type) {
  const std::string name(kIdentifier);
  const std::string path = object_path_of(kIdentifier);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), "org.gtk.Actions", method, args, reply_type,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

// Whether the program that holds the name on the bus runs on the home named
// by `identity`: the state of its "present" action says so.
bool same_home(GDBusConnection* bus, const std::string& identity) {
  GVariant* described = call_actions(bus, "Describe", g_variant_new("(s)", kPresentAction),
                                     G_VARIANT_TYPE("((bgav))"));
  if (described == nullptr) return false;
  gboolean enabled = FALSE;
  const char* parameter = nullptr;
  GVariantIter* states = nullptr;
  g_variant_get(described, "((b&gav))", &enabled, &parameter, &states);
  bool same = false;
  if (GVariant* state = g_variant_iter_next_value(states)) {
    GVariant* text = g_variant_get_variant(state);
    same = g_variant_is_of_type(text, G_VARIANT_TYPE_STRING) &&
           identity == g_variant_get_string(text, nullptr);
    g_variant_unref(text);
    g_variant_unref(state);
  }
  g_variant_iter_free(states);
  g_variant_unref(described);
  return same && enabled;
}

// Asks the program of this home, through the session bus, to bring its
// window to the front; true when it did.
bool ask_to_present(const std::string& identity) {
  if (identity.empty()) return false;
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  g_clear_error(&error);
  if (!bus || !same_home(bus.get(), identity)) return false;

  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
  // A start from the desktop's launcher carries its launch; the running
  // program ends that launch when it shows its window.
  if (const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
      startup_id != nullptr && g_utf8_validate(startup_id, -1, nullptr))
    g_variant_builder_add(&platform_data, "{sv}", "desktop-startup-id",
                          g_variant_new_string(startup_id));
  GVariant* no_parameter = g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
  GVariant* done = call_actions(
      bus.get(), "Activate",
      g_variant_new("(s@ava{sv})", kPresentAction, no_parameter, &platform_data), nullptr);
  if (done == nullptr) return false;
  g_variant_unref(done);
  return true;
}

}  // namespace

void GtkShell::offer_hand_over(const std::string& instance_identity) {
  const std::string id(kIdentifier);
  if (instance_identity.empty() || !g_application_id_is_valid(id.c_str())) return;
  GObjectPtr<GtkApplication> app(gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  GObjectPtr<GSimpleAction> action(g_simple_action_new_stateful(
      kPresentAction, nullptr, g_variant_new_string(instance_identity.c_str())));
  connect_weak(action.get(), "activate", G_CALLBACK(on_present), shared_from_this());
  g_signal_connect(action.get(), "change-state", G_CALLBACK(on_change_state), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app.get()), G_ACTION(action.get()));
  connect_weak(app.get(), "activate", G_CALLBACK(on_activate), shared_from_this());
  // Without a session bus this succeeds as a program on its own, and no
  // later start can reach it through the bus.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app.get()), nullptr, &error)) {
    g_clear_error(&error);
    return;
  }
  // The session bus ending (a desktop session closing) must not end the
  // program in the middle of a write: the connection's default would.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app.get())))
    g_dbus_connection_set_exit_on_close(bus, FALSE);
  // When the program of another home on a shared bus holds the name, this
  // one is only its remote and nobody can reach this window through the bus:
  // that program answers for its own home only. Kept either way: a
  // registered application is not destroyed before the program ends.
  application_ = std::move(app);
}

void GtkShell::present() {
  if (window_ == nullptr) return;
  // The user has just asked for the program again: the window comes up
  // whatever the focus rules of the window manager would make of an old
  // time stamp.
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window))
    time = gdk_x11_get_server_time(gdk_window);
#endif
  gtk_window_present_with_time(window_, time);
}

}  // namespace gtk

int hand_over_to_running_program(int& argc, char**& argv, const std::string& instance_identity) {
  const std::string message = std::string(kProductName) + " is already running.";
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // Handed over, this start did what the user asked of it.
  if (gtk::ask_to_present(instance_identity)) return 0;
  if (gtk_init_check(&argc, &argv)) {
    gtk::show_message(nullptr, std::string(kProductName), message, gtk::MessageKind::info,
                      gtk::MessageButtons::ok, [](bool) { gtk_main_quit(); });
    gtk_main();
  }
  return 1;
}

}  // namespace vorlen::platform
