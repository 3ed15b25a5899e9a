#include "quellbox/gtk/desktop.h"

namespace quellbox::gtk {

GtkMainThread::GtkMainThread() : main_(std::this_thread::get_id()) {}

void GtkMainThread::post(Task work) {
  // The source owns the work; when the loop never runs it again the process
  // is ending, and the work goes with it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(work)), [](gpointer data) { delete static_cast<Task*>(data); });
}

bool GtkMainThread::is_main_thread() const { return std::this_thread::get_id() == main_; }

}  // namespace quellbox::gtk
