#include <libnotify/notify.h>

#include "quellbox/gtk/desktop.h"
#include "quellbox/gtk/gobject.h"

namespace quellbox::gtk {

Outcome<> DesktopNotifier::notify(const std::string& title, const std::string& body) {
  // Called from a job's own thread, which holds no lock of the application;
  // the D-Bus call may wait for the daemon, so it is not made on the main
  // thread. One at a time: libnotify's set-up is not thread-safe.
  std::lock_guard lock(mutex_);
  if (!initialised_) initialised_ = notify_init(app_name_.c_str());
  if (!initialised_) return failure("desktop notifications are not available");
  GObjectPtr<NotifyNotification> notification(notify_notification_new(title.c_str(), body.c_str(), nullptr));
  GError* raw = nullptr;
  const gboolean shown = notify_notification_show(notification.get(), &raw);
  GErrorPtr error(raw);
  if (!shown) return failure(message_of(error.get(), "the notification could not be shown"));
  return {};
}

void DesktopNotifier::attach(GtkWindow* window) {
  const auto follow = [](GtkWindow* w, GParamSpec*, gpointer data) {
    static_cast<DesktopNotifier*>(data)->state_ = gtk_window_is_active(w) ? MainWindow::focused : MainWindow::unfocused;
  };
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+follow), this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<DesktopNotifier*>(data)->state_ = MainWindow::absent;
                   }),
                   this);
  state_ = gtk_window_is_active(window) ? MainWindow::focused : MainWindow::unfocused;
}

}  // namespace quellbox::gtk
