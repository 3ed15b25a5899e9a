// The rows of one folder, as the listing caches them.
#pragma once

#include <cstdint>
#include <vector>

#include "pst/view/listing.h"

namespace pst {

struct OpenStore;

// The sorted rows of `folder`: none for a search folder or a folder without
// a contents table; a damaged row for each message whose node cannot be
// opened; CannotOpen when the contents table cannot be read. Reports
// ("view", i, N) before the i-th of the N messages is opened.
[[nodiscard]] ViewResult<std::vector<MessageRow>> build_folder_rows(const OpenStore& store, std::uint32_t folder,
                                                                    bool search);

}  // namespace pst
