// Folders the desktop names for the user: the XDG user directories and the
// per-user data directory of the application. None of them is created here.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quellbox {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;

  // XDG_DOWNLOAD_DIR and XDG_DOCUMENTS_DIR; none when the desktop has none.
  [[nodiscard]] virtual std::optional<std::filesystem::path> downloads() const = 0;
  [[nodiscard]] virtual std::optional<std::filesystem::path> documents() const = 0;

  // The application's folder under the per-user data directory; none when
  // neither XDG_DATA_HOME nor HOME gives one.
  [[nodiscard]] virtual std::optional<std::filesystem::path> app_data() const = 0;
};

// The XDG base-directory rule for the application's data folder, from the
// environment as it stands: $XDG_DATA_HOME/<app_id> when that variable holds
// an absolute path (the XDG rule ignores a relative one), else
// $HOME/.local/share/<app_id> when HOME is absolute, else none.
[[nodiscard]] std::optional<std::filesystem::path> xdg_app_data_dir(std::string_view app_id);

}  // namespace quellbox
