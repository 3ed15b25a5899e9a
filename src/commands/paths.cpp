/*
 * Splits a path's text into typed components and builds the name, parent and renaming helpers on
 * that split. The components are views into the caller's path, so results cut from them live only
 * as long as that text, while renaming returns a string of its own.
 */
#include "commands/paths.h"

#include <vector>

#include "pst/format/utf.h"

namespace quellbox::commands {
namespace {

struct Component {
  enum class Kind { root, current, up, name } kind;
  std::string_view text;  // a view into the path
};

// For "/a//b/./c/" this gives the root, "a", "b" and "c": the empty parts and the inner "." add
// nothing, but ".." is kept and never resolved.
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
  // Pointer distance works because each text is a view into `path`. For "/a/b/" the component
  // before "b" is "a", ending at 2, so the parent is "/a".
  std::size_t end = static_cast<std::size_t>(before.text.data() - path.data()) + before.text.size();
  return path.substr(0, end);
}

std::string with_file_name(std::string_view path, std::string_view name) {
  // For "b" the parent is empty, so no slash is added and the result stays relative.
  std::string base(file_name(path) ? *parent(path) : path);
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(name);
  return base;
}

bool stat_path(const std::string& path, struct stat& out) {
  return names_a_file(path) && ::stat(path.c_str(), &out) == 0;
}

std::string path_text(std::string_view bytes) { return pst::decode_utf8_lossy(bytes, pst::Utf8Replacement::PerByte); }

}  // namespace quellbox::commands
