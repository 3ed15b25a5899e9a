// The limits and the password of an open. The limits protect the reader from
// hostile files: every count and size read from a file is checked against
// them before anything is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pst/format/password.h"

namespace pst {

struct OpenOptions {
  std::uint64_t max_btree_entries = 50'000'000;  // leaf entries per B-tree
  std::uint64_t max_node_data = 536'870'912;     // bytes of one node's data
  std::uint64_t max_subnodes = 10'000'000;       // subnodes of one node
  std::uint64_t max_table_rows = 10'000'000;     // rows of one table
  PasswordCandidates password;                   // empty when no password was given
  std::uint8_t max_btree_depth = 16;             // highest root level of a B-tree
  // Keep of the node and block indexes only a directory of the B-trees'
  // leaf pages and read those again when wanted, so that what an open file
  // holds does not grow with the file; for a process that reads big files,
  // or holds several open at once.
  bool paged_indexes = false;
};

// The options every caller uses, with the candidates of `password` if given.
[[nodiscard]] OpenOptions make_open_options(std::optional<std::string_view> password = std::nullopt);

}  // namespace pst
