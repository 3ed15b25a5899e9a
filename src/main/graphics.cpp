/*
 * Answers false at the first render node this process may read and write, unless the forced
 * setting has already decided.
 */
#include "main/graphics.h"

#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

namespace quellbox {

bool only_software_gl(const char* forced, const std::filesystem::path& dri) {
  if (forced != nullptr && std::string_view(forced) != "" && std::string_view(forced) != "0") return true;
  std::error_code error;
  std::filesystem::directory_iterator entries(dri, error);
  // A folder that is missing or cannot be opened counts as one without render nodes.
  if (error) return true;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("renderD") && ::access(entry.path().c_str(), R_OK | W_OK) == 0) return false;
  }
  return true;
}

}  // namespace quellbox
