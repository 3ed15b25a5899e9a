// A path in JSON. Linux file names are bytes and JSON strings are Unicode,
// so a name from an old archive or a USB stick may not be text at all. A
// path that is valid UTF-8 is written under its key as it is. Any other is
// written there for people, each ill-formed byte as U+FFFD, and exactly
// under `{key}_bytes`, percent-encoded as a file URI's path is (every byte
// but ASCII letters, digits, "-._~" and "/" as %XX). A program that must
// find the file reads `{key}_bytes` when it is there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/utf8.h"

namespace support {

// RFC 3986: unreserved characters and "/" as they are, every other byte as %XX.
[[nodiscard]] std::string percent_encoded(std::string_view bytes);
// None when a "%" is not followed by two hex digits.
[[nodiscard]] std::optional<std::string> percent_decoded(std::string_view text);

// Sets `object[key]`, and `object[key + "_bytes"]` when `path` is not UTF-8.
void put_path(nlohmann::json& object, const std::string& key, const std::string& path);
// The exact path `put_path` wrote; none when it is missing or ill-formed.
[[nodiscard]] std::optional<std::string> path_at(const nlohmann::json& object, const std::string& key);

}  // namespace support
