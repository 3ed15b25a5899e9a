// The rows of one folder, as the listing caches them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pst/export/view/listing.h"

namespace pst {

struct OpenStore;

// The sorted rows of `folder`: none for a search folder or a folder without
// a contents table; `messages`, when given, are the NIDs of its contents
// table already read, and the table is not read again; a damaged row for each message whose node cannot be
// opened; CannotOpen when the contents table cannot be read. Reports
// ("view", i, N) for each of the N messages in order: in a small folder
// before the i-th is opened, in a large one as its batch completes.
[[nodiscard]] ViewResult<std::vector<MessageRow>> build_folder_rows(
    const OpenStore& store, std::uint32_t folder, bool search, std::optional<std::vector<std::uint32_t>> messages);

}  // namespace pst
