#include "quellbox/file_uri.h"

#include "support/ascii.h"

namespace quellbox {
namespace {

using support::hex_value;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string file_uri(const std::filesystem::path& absolute_path) {
  const std::string& native = absolute_path.native();
  std::string uri = "file://";
  uri.reserve(uri.size() + native.size());
  // Unsigned, so that a byte above 0x7F shifts down to 8 to 15 and not to a negative number.
  for (unsigned char c : native) {
    if (unreserved(c) || c == '/') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(support::hex_digit(c >> 4, support::HexCase::Upper));
      uri.push_back(support::hex_digit(c, support::HexCase::Upper));
    }
  }
  return uri;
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
  // Tested before decoding, so an escaped mark is still accepted: %3F becomes a ? in the path.
  if (encoded.find_first_of("?#") != std::string_view::npos) return std::nullopt;

  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path.push_back(encoded[i]);
      continue;
    }
    if (i + 2 >= encoded.size()) return std::nullopt;
    int high = hex_value(encoded[i + 1]);
    int low = hex_value(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0') return std::nullopt;
    path.push_back(byte);
    // Together with the loop's own step this passes the whole escape, so nothing is decoded twice:
    // %2541 gives %41.
    i += 2;
  }
  return std::filesystem::path(std::move(path));
}

}  // namespace quellbox
