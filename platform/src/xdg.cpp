/*
 * Derives the application's data folder from environment variables alone, without checking that it
 * exists.
 */
#include <cstdlib>

#include "quellbox/known_folders.h"

namespace quellbox {
namespace {

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails here too, since its first character is the closing NUL, so an empty
  // XDG_DATA_HOME falls back to HOME.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> xdg_app_data_dir(std::string_view app_id) {
  if (auto data_home = absolute_from_env("XDG_DATA_HOME")) return *data_home / app_id;
  if (auto home = absolute_from_env("HOME")) return *home / ".local" / "share" / app_id;
  return std::nullopt;
}

}  // namespace quellbox
