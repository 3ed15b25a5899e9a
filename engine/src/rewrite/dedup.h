// dedup: what makes two messages copies of each other. Each message is
// reduced to a key (a SHA-256 of what must be equal), so finding copies
// holds a few bytes a message, never its contents.
#pragma once

#include <array>
#include <cstdint>

#include "pst/reader/logical.h"

namespace pst::engine {

using CopyKey = std::array<std::uint8_t, 16>;

// exact: every property and every subnode's property or row equal, but for
// those that only name a copy's own place (entry and record keys, parent,
// change tracking, last modification) and the NIDs the file gives its
// subnodes.
[[nodiscard]] CopyKey exact_key(const LogicalTree& message);

// content: the same sender, recipients, delivery (else submit) time,
// subject, text (the plain body, else the HTML's text, with line ends and
// runs of white space made one blank) and attachments (each by name and
// bytes, in any order), whichever way a program stored them.
[[nodiscard]] CopyKey content_key(const LogicalTree& message);

}  // namespace pst::engine
