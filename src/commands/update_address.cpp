/*
 * Chooses the update address once per run: the environment's value if its form is accepted, then
 * the build's under the same test, then the site's address as the fallback, which is not tested.
 * An address is accepted whole or refused, never repaired.
 */
#include "commands/update_address.h"

#include <array>
#include <cstdlib>

#include "commands/settings.h"

namespace quellbox::commands {
namespace {

bool is_plain(char c, std::string_view extra) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         extra.find(c) != std::string_view::npos;
}

bool all_plain(std::string_view text, std::string_view extra) {
  for (const char c : text) {
    if (!is_plain(c, extra)) return false;
  }
  return !text.empty();
}

// A limit of five characters keeps the number small enough that the sum cannot overflow; "0" and
// "65536" fail the range.
bool valid_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 || !all_plain(digits, "")) return false;
  unsigned long port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  return port >= 1 && port <= 65535;
}

constexpr std::array<std::string_view, 3> kLoopback = {"127.0.0.1", "localhost", "[::1]"};

}  // namespace

std::optional<std::string> accepted_update_address(std::string_view text) {
  std::string_view rest = text;
  bool https = false;
  if (rest.starts_with("https://")) {
    https = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view host = authority;
  // The last colon starts a port unless a "]" follows it: in "[::1]" it belongs to the host, in
  // "[::1]:8080" it ends it.
  if (const std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    if (!valid_port(authority.substr(colon + 1))) return std::nullopt;
    host = authority.substr(0, colon);
  }
  if (https) {
    // An empty host fails in all_plain, which must run before front() is called.
    if (!all_plain(host, ".-") || host.front() == '.' || host.front() == '-') return std::nullopt;
  } else {
    bool loopback = false;
    for (const std::string_view name : kLoopback) loopback = loopback || host == name;
    if (!loopback) return std::nullopt;
  }
  // Each round drops one "/" and one segment. A trailing slash leaves an empty segment, which is
  // refused, so "/" alone fails too.
  while (!path.empty()) {
    path.remove_prefix(1);
    const std::string_view segment = path.substr(0, path.find('/'));
    if (!all_plain(segment, "._~-") || segment == "." || segment == "..") return std::nullopt;
    path.remove_prefix(segment.size());
  }
  return std::string(text);
}

std::string address_origin(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return std::string(address);
  // The search starts behind "://", so those slashes are skipped; with no path the whole address
  // comes back.
  return std::string(address.substr(0, address.find('/', scheme + 3)));
}

std::string_view update_address() {
  // A static local is initialised once, even with several threads, and its storage keeps the
  // returned view valid.
  static const std::string address = [] {
    if (const char* value = std::getenv("QUELLBOX_UPDATE_API"); value != nullptr) {
      if (auto accepted = accepted_update_address(value)) return *accepted;
    }
    if (auto built = accepted_update_address(kUpdateApi)) return *built;
    return std::string(kSiteAddress);
  }();
  return address;
}

}  // namespace quellbox::commands
