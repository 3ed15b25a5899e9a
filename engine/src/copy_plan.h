// A copy plan: which folders an output gets, where each one hangs, and which
// messages of which input go into it. Every operation that writes a PST says
// what it wants as a plan (a convert: every folder and message; a repair:
// the complete messages; a split: one plan a part; a merge: folders of
// several inputs joined); one driver writes any plan and proves the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "inputs.h"
#include "pst/reader/logical.h"

namespace pst::engine {

inline constexpr std::size_t kTop = std::numeric_limits<std::size_t>::max();

// Where a planned folder goes in the output.
enum class FolderTarget : std::uint8_t {
  new_folder,   // a folder of its own under its parent
  top,          // the output's top of the personal folders itself
  wastebasket,  // the output's own Deleted Items
};

struct PlannedMessage {
  std::size_t input = 0;  // index into the run's inputs
  std::uint32_t nid = 0;  // the message's node in that input
};

struct PlannedFolder {
  std::string path;              // "/" between names; "" is the top
  std::size_t parent = kTop;     // index of an earlier planned folder, or kTop
  FolderTarget target = FolderTarget::new_folder;
  std::size_t input = 0;
  std::uint32_t source_nid = 0;  // 0: a folder the plan makes, from `properties`
  std::optional<logical::Properties> properties;  // replaces the source folder's own
  std::vector<PlannedMessage> messages;
};

struct CopyPlan {
  std::string out;                         // the output's final path
  std::size_t store_input = 0;             // whose store properties the output keeps
  std::vector<PlannedFolder> folders;      // parents before children
  [[nodiscard]] std::uint64_t message_count() const noexcept;
};

// Every folder of `input`'s message store and every message listed in its
// contents tables, the top's own messages included; search folders (and
// what lies below them) are left out. The input's message lists are moved
// into the plan.
[[nodiscard]] CopyPlan plan_whole_store(OpenedInput& input, std::size_t input_index, std::string out);

}  // namespace pst::engine
