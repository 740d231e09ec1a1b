#include "platform/gtk/main_thread.h"

#include <atomic>
#include <thread>

namespace vorlen::platform::gtk {
namespace {

std::atomic<std::thread::id> main_thread_id{};

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  try {
    (*static_cast<Task*>(data))();
  } catch (...) {
    // Nothing may unwind through the toolkit's C frames.
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void remember_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> task) {
  // An idle source on the default context, not g_main_context_invoke: that
  // one runs the task on the calling thread whenever no loop owns the context.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, give_to_glib(std::make_unique<Task>(std::move(task))),
                        release_to_glib<Task>);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace vorlen::platform::gtk
