// The rows of one folder, as the listing caches them.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pst/view/listing.h"

namespace pst {

struct OpenStore;

// The rows of a folder, sorted, and the subnode trees not read for them
// (message NID -> bidSub): a row is built from the message's property
// context alone, so the first listing of a large folder stays cheap; the
// listing reads a tree before it hands out the row (see OpenStore::unchecked).
struct FolderRows {
  std::vector<MessageRow> rows;
  std::unordered_map<std::uint32_t, std::uint64_t> unread_trees;
};

// The rows of `folder`: none for a search folder or a folder without a
// contents table; `messages`, when given, are the NIDs of its contents
// table already read, and the table is not read again; a damaged row for each message whose node cannot be
// opened; CannotOpen when the contents table cannot be read. Reports
// ("view", i, N) for each of the N messages in order: in a small folder
// before the i-th is opened, in a large one as its batch completes.
[[nodiscard]] ViewResult<FolderRows> build_folder_rows(const OpenStore& store, std::uint32_t folder, bool search,
                                                       std::optional<std::vector<std::uint32_t>> messages);

}  // namespace pst
