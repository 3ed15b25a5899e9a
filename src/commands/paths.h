// Path text, split by the rules of the standard library's POSIX paths as the
// rest of the system reads them: "/" separates components; empty and "."
// components are dropped (a "." at the very start of a relative path
// stays); a trailing separator starts no new component. Paths are byte
// strings; they become page text through `path_text`.
#pragma once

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

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string path_text(std::string_view bytes);

}  // namespace quellbox::commands
