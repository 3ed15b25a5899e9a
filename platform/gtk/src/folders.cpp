/*
 * Reads the user's folders from GLib at construction, so the getters only return stored values.
 */
#include "quellbox/gtk/desktop.h"

namespace quellbox::gtk {
namespace {

std::optional<std::filesystem::path> special(GUserDirectory which) {
  const gchar* folder = g_get_user_special_dir(which);
  // GLib gives null for an unset folder; a relative path counts as none.
  if (folder == nullptr || folder[0] != '/') return std::nullopt;
  return std::filesystem::path(folder);
}

}  // namespace

XdgFolders::XdgFolders(std::string app_id)
    : downloads_(special(G_USER_DIRECTORY_DOWNLOAD)),
      documents_(special(G_USER_DIRECTORY_DOCUMENTS)),
      app_data_(xdg_app_data_dir(app_id)) {}

}  // namespace quellbox::gtk
