#include "commands/paths.h"

#include <vector>

namespace quellbox::commands {
namespace {

struct Component {
  enum class Kind { root, current, up, name } kind;
  std::string_view text;  // a view into the path
};

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({Component::Kind::root, path.substr(0, 1)});
    i = 1;
  }
  bool first = out.empty();
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part == "..") {
      out.push_back({Component::Kind::up, part});
    } else if (part == ".") {
      if (first) out.push_back({Component::Kind::current, part});
    } else if (!part.empty()) {
      out.push_back({Component::Kind::name, part});
    }
    first = false;
    i = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> file_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back().kind != Component::Kind::name) return std::nullopt;
  return parts.back().text;
}

std::optional<std::string_view> parent(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back().kind == Component::Kind::root) return std::nullopt;
  if (parts.size() == 1) return std::string_view();
  // Up to the end of the component before the last one (the root keeps its
  // slash).
  const Component& before = parts[parts.size() - 2];
  std::size_t end = static_cast<std::size_t>(before.text.data() - path.data()) + before.text.size();
  return path.substr(0, end);
}

std::string with_file_name(std::string_view path, std::string_view name) {
  std::string base(file_name(path) ? *parent(path) : path);
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(name);
  return base;
}

bool stat_path(const std::string& path, struct stat& out) {
  return names_a_file(path) && ::stat(path.c_str(), &out) == 0;
}

std::string path_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, min = 0x10000;
    }
    bool ok = length > 0 && i + length <= bytes.size();
    char32_t cp = ok ? (b & (0x7F >> length)) : 0;
    for (std::size_t k = 1; ok && k < length; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace quellbox::commands
