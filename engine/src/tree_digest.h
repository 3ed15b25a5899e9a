// A digest of a message as the reader gives it (a logical node tree): every
// property's ID, type and bytes, every table's columns and cells, every
// structural subnode with its NID, in order; the top node's own NID is left
// out, as it only says where the message lies. Two trees with the same digest
// hold the same bytes; the driver keeps the digest of each source message
// instead of the message, so comparing the output with its source costs one
// read of the output and a few bytes a message.
#pragma once

#include <array>
#include <cstdint>

#include "pst/reader/logical.h"

namespace pst::engine {

using TreeDigest = std::array<std::uint8_t, 16>;  // the first half of a SHA-256

[[nodiscard]] TreeDigest digest_of(const LogicalTree& tree);

// The digest of `tree` with its embedded messages numbered as the writer
// numbers them in a copy (pst/writer/embedded.h): a message and its copy
// give the same value.
[[nodiscard]] TreeDigest comparable_digest(const LogicalTree& tree);

// Where two trees first differ, in words ("property 0x0037", "subnode
// 0x8025: row 3"); empty when they are equal.
[[nodiscard]] std::string first_difference(const LogicalTree& a, const LogicalTree& b);

}  // namespace pst::engine
