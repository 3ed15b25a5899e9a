// What a desktop facility answers: done, or the text of why not. The text is
// the system's own and goes to the page unchanged.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace quellbox {

// Every fallible step of the desktop core answers an `Outcome<T>`:
// `Outcome<>` when there is nothing to give back.
template <class T = void>
using Outcome = tl::expected<T, std::string>;

[[nodiscard]] inline tl::unexpected<std::string> failure(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

}  // namespace quellbox
