// The proof's own reading of a message, which shares nothing with the way the
// copy reads one but the reading of a single property or table context.
//
// It starts from the message's subnode tree as the file stores it (every
// SLBLOCK entry, whatever its NID type) and accounts for each subnode: one
// the node's values or Row Matrix were read from is part of those values;
// one that an object value (PtypObject: an embedded message, an OLE object)
// names is digested in that value's place, so the NID it has in either file
// does not count; every other one is digested with its NID, but for
// embedded messages, whose NIDs a file gives out file-wide. A subnode whose
// data is a property or table context is digested as such, anything else by
// its bytes with its own subnodes. An object value naming a subnode the
// message does not have, a subnode tree containing itself, or more subnodes
// than a message may have make the walk fail with a reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "engine/copy/copy_plan.h"
#include "engine/copy/tree_digest.h"
#include "pst/format/ndb/pst_file.h"

namespace pst::engine {

// The digest of message `nid` of `file`; `renamed` (none: no renaming)
// gives its named property IDs as the output has them. With `lines`, each
// item walked (a property, a row, a subnode's bytes) is also listed there
// with a digest of its own, in walking order, to say where two walks differ.
[[nodiscard]] tl::expected<TreeDigest, std::string> walk_message(const PstFile& file, std::uint32_t nid,
                                                                 const NamedIds* renamed,
                                                                 std::vector<std::string>* lines = nullptr);

// Where two walks' lines first differ, in words; empty when they do not.
[[nodiscard]] std::string first_walk_difference(const std::vector<std::string>& source,
                                                const std::vector<std::string>& copy);

}  // namespace pst::engine
