// Named properties (IDs 0x8000 and up) mean what a file's name-to-ID map
// says they mean, and two files seldom agree on the IDs. A merge keeps the
// main file's IDs, gives each name another input brings the ID the output
// already has for it or a new one, and rewrites that input's messages with
// them: the same named property lands under one ID whichever file it came
// from.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "engine/copy/copy_plan.h"

namespace pst::engine {

struct JoinedNames {
  // The output's map; none when every input agrees with the main file's,
  // which is then copied as it is.
  std::optional<logical::Properties> map;
  std::vector<NamedIds> ids;  // per input, the IDs that change
};

// `maps`: each input's name-to-ID map properties (node 0x61), null for an
// input without one; the first is the main file's.
[[nodiscard]] JoinedNames join_named_properties(std::span<const logical::Properties* const> maps);

}  // namespace pst::engine
