// file:// URIs for local paths (RFC 8089), the only form in which a path is
// handed to the desktop's default handlers, and back for dialog answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quellbox {

// "file://" + the absolute path with every byte outside the unreserved set
// and "/" percent-encoded (upper-case hex). `absolute_path` must be absolute.
[[nodiscard]] std::string file_uri(const std::filesystem::path& absolute_path);

// The local path of a "file:" URI with an empty host or "localhost"; none
// for any other address, a query or fragment, a bad escape or an encoded NUL.
[[nodiscard]] std::optional<std::filesystem::path> path_of_file_uri(std::string_view uri);

}  // namespace quellbox
