// A digest of a message as the reader gives it (a logical node tree): every
// property's ID, type and bytes, every table's columns and cells, every
// structural subnode with its NID, in order; the top node's own NID is left
// out, as it only says where the message lies. Two trees with the same digest
// hold the same bytes; the driver keeps the digest of each source message
// instead of the message, so comparing the output with its source costs one
// read of the output and a few bytes a message.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <tl/expected.hpp>

#include "pst/reader/logical.h"
#include "support/sha256.h"

namespace pst::engine {

using TreeDigest = std::array<std::uint8_t, 16>;  // the first half of a SHA-256

// The first half of a SHA-256 over what is fed, numbers as 8 bytes little
// endian and each blob after its length, so no two feeds run together.
class DigestHasher {
 public:
  void bytes(const void* data, std::size_t n) { hasher_.update(data, n); }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(b, 8);
  }
  template <class Bytes>
  void blob(const Bytes& v) {
    u64(v.size());
    bytes(v.data(), v.size());
  }
  TreeDigest done() {
    const support::Sha256::Digest full = hasher_.finish();
    TreeDigest out{};
    std::copy(full.begin(), full.begin() + out.size(), out.begin());
    return out;
  }

 private:
  support::Sha256 hasher_;
};

[[nodiscard]] TreeDigest digest_of(const LogicalTree& tree);

// The digest of `tree` with its embedded messages numbered as the writer
// numbers them in a copy (pst/writer/embedded.h): a message and its copy
// give the same value.
[[nodiscard]] TreeDigest comparable_digest(const LogicalTree& tree);

// comparable_digest of message `nid` of `file` as read_node_tree reads it,
// taking each table's rows as they are read instead of holding them all.
[[nodiscard]] tl::expected<TreeDigest, CopyError> read_comparable_digest(const PstFile& file, std::uint32_t nid);

// Where two trees first differ, in words ("property 0x0037", "subnode
// 0x8025: row 3"); empty when they are equal.
[[nodiscard]] std::string first_difference(const LogicalTree& a, const LogicalTree& b);

}  // namespace pst::engine
