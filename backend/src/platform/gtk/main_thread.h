#pragma once
// The main thread owns every GTK and WebKit object. Other threads hand work
// to it through post_to_main(); small owners release GLib objects.

#include <glib-object.h>

#include <functional>
#include <memory>

namespace vorlen::platform::gtk {

// Called once, on the thread that initialises the toolkit.
void remember_main_thread();
[[nodiscard]] bool on_main_thread();

// Runs `task` on the main thread from its event loop, in the order posted.
// Callable from any thread, also before the loop runs.
void post_to_main(std::function<void()> task);

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
// Owns one reference of a GObject.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Hands `value` to a GLib callback as user data; the matching destroy
// notify is release_to_glib<T>.
template <typename T>
gpointer give_to_glib(std::unique_ptr<T> value) {
  return value.release();
}
template <typename T>
void release_to_glib(gpointer data) {
  std::unique_ptr<T> owned(static_cast<T*>(data));
}
// Closure notify form, for g_signal_connect_data.
template <typename T>
void release_closure_data(gpointer data, GClosure*) {
  release_to_glib<T>(data);
}

}  // namespace vorlen::platform::gtk
