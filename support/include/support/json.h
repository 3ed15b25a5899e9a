// JSON text that can always be written. nlohmann's `dump()` throws on a string
// that is not valid UTF-8, and Linux file names are bytes: a report naming
// such a path must still come out whole, so every writer of JSON in the system
// goes through here. Ill-formed bytes become U+FFFD; a caller that needs the
// exact bytes back carries them in a form of its own beside the text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace support {

// Compact (`indent` < 0) or indented by `indent` spaces; non-ASCII characters
// as they are. Never throws for any value.
template <class Json>
[[nodiscard]] std::string json_text(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace support
