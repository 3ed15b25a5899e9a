/*
 * Gives each code page a charset label, even when the lookup has none.
 */
#include "viewer/encoding.h"

#include "support/code_pages.h"

namespace quellbox::viewer {

std::string_view charset_for_codepage(std::uint32_t codepage) noexcept {
  return support::charset_of_codepage(codepage).value_or("utf-8");
}

}  // namespace quellbox::viewer
