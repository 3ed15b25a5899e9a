/*
 * Carries file paths, which may be any bytes, through JSON, which holds only UTF-8. `put_path`
 * writes a path that is not UTF-8 twice, as readable lossy text and percent-encoded under the key
 * with "_bytes" added; `path_at` prefers the second, so the exact bytes come back.
 */
#include "support/path_json.h"

#include <algorithm>

#include "support/ascii.h"
#include "support/json.h"

namespace support {

std::string percent_encoded(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    // The slash stays as it is, so an encoded path still reads as one; `%` itself is encoded,
    // which keeps decoding unambiguous.
    if (unreserved || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex_digit(c >> 4, HexCase::Upper));
      out.push_back(hex_digit(c & 0xF, HexCase::Upper));
    }
  }
  return out;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 fails the whole text.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

void put_path(nlohmann::json& object, const std::string& key, const std::string& path) {
  if (is_utf8(path)) {
    object[key] = path;
    return;
  }
  // The lossy text as its own string, so that any later dump of the object holds.
  object[key] = nlohmann::json::parse(json_text(nlohmann::json(path))).get<std::string>();
  object[key + "_bytes"] = percent_encoded(path);
}

std::optional<std::string> path_at(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return std::nullopt;
  if (auto exact = object.find(key + "_bytes"); exact != object.end()) {
    // A damaged exact form gives nothing; falling back to the lossy text could name another file.
    if (!exact->is_string()) return std::nullopt;
    return percent_decoded(exact->get_ref<const std::string&>());
  }
  auto text = object.find(key);
  if (text == object.end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

}  // namespace support
