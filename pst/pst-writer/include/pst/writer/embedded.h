// Embedded messages get NIDs of their own in a written file.
//
// An embedded message is a node of its attachment's subnode tree, and the
// attachment's PidTagAttachDataObject names it by NID. Outlook gives these
// NIDs out file-wide, from the same count as top-level messages, and other
// readers (libpff) look an embedded message up in the node index first: a
// source's embedded NID kept as it was may name another message of the new
// file. So the writer gives each embedded message a fresh NID and rewrites
// the object value that names it; a copy then differs from its source only in
// those NIDs, which `comparable` takes out of both.
#pragma once

#include <cstdint>
#include <functional>

#include "pst/reader/logical.h"

namespace pst::writer {

// Whether `tree` holds an embedded message at any depth.
[[nodiscard]] bool has_embedded_message(const LogicalTree& tree);

// Gives every embedded message below `tree` (at any depth) the NID `next`
// answers for its old one, and points the attachment's object values at it.
void renumber_embedded(LogicalTree& tree, const std::function<std::uint32_t(std::uint32_t)>& next);

// `tree` with its embedded messages numbered in the order met: a message and
// its written copy give equal values.
[[nodiscard]] LogicalTree comparable(LogicalTree tree);

}  // namespace pst::writer
