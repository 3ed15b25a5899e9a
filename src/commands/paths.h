// Path text, split by the rules of the standard library's POSIX paths as the
// rest of the system reads them: "/" separates components; empty and "."
// components are dropped (a "." at the very start of a relative path
// stays); a trailing separator starts no new component. Paths are byte
// strings; they become page text through `path_text`.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace quellbox::commands {

// The last component when it is a name; none for an empty path, the root,
// or a path that ends in "." (at its start) or "..".
[[nodiscard]] std::optional<std::string_view> file_name(std::string_view path);

// The path without its last component when that is a name, "." or "..";
// none for an empty path or the root. A bare name has the empty parent.
[[nodiscard]] std::optional<std::string_view> parent(std::string_view path);

// `name` in place of the path's file name, or after the path when it has
// none.
[[nodiscard]] std::string with_file_name(std::string_view path, std::string_view name);

// A path text holding a NUL names no file: the system would read only the
// part before it, which is another path.
[[nodiscard]] inline bool names_a_file(std::string_view path) noexcept {
  return path.find('\0') == std::string_view::npos;
}

// stat(2) of the path, following links; false for any failure and for a
// path that names no file.
[[nodiscard]] bool stat_path(const std::string& path, struct stat& out);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string path_text(std::string_view bytes);

}  // namespace quellbox::commands
