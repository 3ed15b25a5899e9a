/*
 * Looks up the environment variable first; once it is set, even to nothing, the desktop's folder
 * is not asked for.
 */
#include "commands/data_dir.h"

#include <cstdlib>

#include "commands/app.h"

namespace quellbox::commands {

std::optional<std::filesystem::path> data_dir(App& app) {
  if (const char* value = std::getenv("QUELLBOX_DATA_DIR"); value != nullptr) {
    if (value[0] == '\0') return std::nullopt;
    return std::filesystem::path(value);
  }
  return app.desktop().folders.app_data();
}

}  // namespace quellbox::commands
