#include "quellbox/file_uri.h"

#include "support/path_json.h"

namespace quellbox {

std::string file_uri(const std::filesystem::path& absolute_path) {
  return "file://" + support::percent_encoded(absolute_path.native());
}

std::optional<std::filesystem::path> path_of_file_uri(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(scheme.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view encoded = rest.substr(slash);
  if (encoded.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto path = support::percent_decoded(encoded);
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(std::move(*path));
}

}  // namespace quellbox
