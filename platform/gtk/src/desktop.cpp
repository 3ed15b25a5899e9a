/*
 * Wires the desktop services together: `events` holds a reference to `main`, so `main` must be
 * declared before it, and `attach` passes on the window.
 */
#include "quellbox/gtk/desktop.h"

namespace quellbox::gtk {

GtkDesktop::GtkDesktop(std::string app_id, std::string app_name)
    : notifier(std::move(app_name)), folders(std::move(app_id)), events(main) {}

Desktop GtkDesktop::desktop() { return Desktop{dialogs, opener, notifier, folders, events, main, tasks}; }

void GtkDesktop::attach(GtkWindow* window, WebKitWebView* view) {
  dialogs.attach(window);
  notifier.attach(window);
  events.add_view(view);
}

}  // namespace quellbox::gtk
