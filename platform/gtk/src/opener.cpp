#include "quellbox/file_uri.h"
#include "quellbox/gtk/desktop.h"
#include "quellbox/gtk/gobject.h"

namespace quellbox::gtk {
namespace {

// How long a reveal waits for the file manager to take the request; it may
// have to be started first (D-Bus activation).
constexpr int kRevealTimeoutMs = 5000;

Outcome<> launch_default(const std::string& uri) {
  GdkDisplay* display = gdk_display_get_default();
  GObjectPtr<GdkAppLaunchContext> context(display != nullptr ? gdk_display_get_app_launch_context(display) : nullptr);
  GError* raw = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(context.get()), &raw);
  GErrorPtr error(raw);
  if (!ok) return failure(message_of(error.get(), "no application is set to open it"));
  return {};
}

Outcome<> show_items(const std::string& uri) {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) return failure(message_of(error.get(), "no session bus"));
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kRevealTimeoutMs, nullptr, &raw);
  error.reset(raw);
  if (reply == nullptr) return failure(message_of(error.get(), "the file manager did not answer"));
  g_variant_unref(reply);
  return {};
}

}  // namespace

Outcome<> GioOpener::open_file(const std::string& file_uri) { return launch_default(file_uri); }

Outcome<> GioOpener::open_address(const std::string& address) { return launch_default(address); }

Outcome<> GioOpener::reveal(const std::filesystem::path& absolute_path) {
  if (show_items(file_uri(absolute_path))) return {};
  // No FileManager1 here: the folder that holds the file is the next best.
  return launch_default(file_uri(absolute_path.parent_path()));
}

}  // namespace quellbox::gtk
