// JSON text for the page: compact, non-ASCII characters as they are, and a
// string that holds ill-formed UTF-8 (a file name from the disk, an engine's
// message) written with U+FFFD in its place instead of failing the whole
// answer or event. The one writer is the support library's.
#pragma once

#include <string>

#include "support/json.h"

namespace quellbox {

template <class Json>
[[nodiscard]] std::string json_text(const Json& value) {
  return support::json_text(value);
}

}  // namespace quellbox
