// Named properties (IDs 0x8000 and up) mean what a file's name-to-ID map
// says they mean, and two files seldom agree on the IDs. A merge keeps the
// main file's IDs, gives each name another input brings the ID the output
// already has for it or a new one, and rewrites that input's messages with
// them: the same named property lands under one ID whichever file it came
// from. A property under an ID its own file's map does not name moves past
// the output's names, unnamed there too, so that no two properties of a
// message ever share an ID.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/copy/copy_plan.h"

namespace pst::engine {

struct JoinedNames {
  // The output's map; none when every input agrees with the main file's,
  // which is then copied as it is.
  std::optional<logical::Properties> map;
  // Per input, the IDs that change: one-to-one over 0x8000 to 0xFFFF but
  // for those mapped to 0 (no ID left), which go.
  std::vector<NamedIds> ids;
};

// `maps`: each input's name-to-ID map properties (node 0x61), null for an
// input without one; the first is the main file's.
[[nodiscard]] JoinedNames join_named_properties(std::span<const logical::Properties* const> maps);

// A map of only the names a damaged one still gives (its readable GUID,
// entry and string streams): each kept ID moves where the new map numbers
// it, and every other named ID maps to 0, which drops it. With no name
// left the map is empty: the output keeps the writer's own.
struct SalvagedNames {
  logical::Properties map;
  NamedIds ids;
  std::vector<std::uint16_t> kept;  // the old IDs the map resolves, ascending
};
[[nodiscard]] SalvagedNames names_that_read(std::span<const std::uint8_t> guids, std::span<const std::uint8_t> entries,
                                            std::span<const std::uint8_t> strings);

}  // namespace pst::engine
