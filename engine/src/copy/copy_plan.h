// A copy plan: which folders an output gets, where each one hangs, and which
// messages of which input go into it. Every operation that writes a PST says
// what it wants as a plan (a convert: every folder and message; a repair:
// the complete messages; a split: one plan a part; a merge: folders of
// several inputs joined); one driver writes any plan and proves the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/copy/planned_messages.h"
#include "engine/run/inputs.h"
#include "pst/reader/logical.h"

namespace pst::engine {

inline constexpr std::size_t kTop = std::numeric_limits<std::size_t>::max();

// Where a planned folder goes in the output.
enum class FolderTarget : std::uint8_t {
  new_folder,   // a folder of its own under its parent
  top,          // the output's top of the personal folders itself
  wastebasket,  // the output's own Deleted Items
};

struct PlannedFolder {
  std::string path;           // "/" between names; "" is the top
  std::size_t parent = kTop;  // index of an earlier planned folder, or kTop
  FolderTarget target = FolderTarget::new_folder;
  // A folder of the store's root outside the top of the personal folders
  // (views, free/busy data), or one below such a folder: with parent kTop
  // it hangs from the output's root folder, not from its top.
  bool outside_ipm = false;
  std::size_t input = 0;
  std::uint32_t source_nid = 0;                   // 0: a folder the plan makes, from `properties`
  std::optional<logical::Properties> properties;  // replaces the source folder's own
  PlannedMessages messages;
};

// What a plan of a whole store leaves behind, and why: search folders hold
// only the results of their searches (a new store searches again), and a
// folder's associated items (its views, rules and forms) are the mail
// program's, not mail.
struct LeftOut {
  std::uint64_t search_folders = 0;      // with what lies below them
  std::uint64_t associated_items = 0;    // of the folders copied
  std::uint64_t unreadable_folders = 0;  // outside the top of the personal folders, whose tree cannot be read
  LeftOut& operator+=(const LeftOut& other) noexcept;
  // "left out: N search folders, M associated items"; empty when nothing is.
  [[nodiscard]] std::string text() const;
  // For the report's details: the counts and why.
  [[nodiscard]] nlohmann::json to_json() const;
};

// Named property IDs of one input (0x8000 and up) and the IDs they take in
// the output; an ID not listed stays as it is, one mapped to 0 is left out.
using NamedIds = std::map<std::uint16_t, std::uint16_t>;

struct CopyPlan {
  std::string out;                     // the output's final path
  std::size_t store_input = 0;         // whose store properties the output keeps
  std::vector<PlannedFolder> folders;  // parents before children
  // Several inputs name their named properties each in its own way: then
  // the output's name-to-ID map (instead of the store input's), and per
  // input the IDs its messages are rewritten with before they are written
  // and compared. Empty for a plan of one input.
  std::optional<logical::Properties> name_to_id_map;
  std::vector<NamedIds> named_ids;
  std::optional<std::string> display_name;  // the store's, instead of the store input's
  bool new_store = false;                   // the store input's store node is lost: the writer's own stands
  LeftOut left_out;                         // what the plan does not copy of its inputs
  [[nodiscard]] std::uint64_t message_count() const noexcept;
  // The messages planned for folder `i`, also once released.
  [[nodiscard]] std::uint64_t folder_message_count(std::size_t i) const noexcept;
  // Frees every folder's message list once the plan is written, keeping
  // only how many each one had: proving the output needs no more, since its
  // record of what was written names each message's source.
  void release_messages();

  // The folders' counts once their lists are freed, else empty.
  std::vector<std::uint64_t> released_counts;
};

// A PT_UNICODE property holding `utf8`.
[[nodiscard]] LogicalProperty text_property(std::uint16_t id, std::string_view utf8);
// `props` with its display name (PidTagDisplayName) set to `utf8`.
void set_display_name(logical::Properties& props, std::string_view utf8);

// `tree` with every property and table column of `ids` renamed, at any
// depth (recipients, attachments, embedded messages), properties and
// columns put back in ascending order.
void rename_named(LogicalTree& tree, const NamedIds& ids);

// Every folder of `input`'s message store and every message listed in its
// contents tables, the top's own messages included, and the folders of the
// store's root outside the top of the personal folders with theirs; search
// folders (and what lies below them) and associated items are left out and
// counted. The input's message lists are moved into the plan.
[[nodiscard]] CopyPlan plan_whole_store(OpenedInput& input, std::size_t input_index, std::string out);

// The plan's folders (one input's, from `plan_whole_store`) in the store's
// own tree order: depth first, each folder's subfolders in the row order of
// its hierarchy table, as the mail program keeps and shows them, not by
// name. Where that order decides (the first of several copies stays), a
// folder the store lists first comes first. Folders no table lists keep
// their place after those it does.
void order_as_stored(CopyPlan& plan, const PstFile& file);

// The trees of the folders of `file`'s root beside the top of the personal
// folders and the finder, search folders left out, their messages counted,
// not listed: what a written output holds outside its top.
[[nodiscard]] std::vector<StoreFolder> folders_outside_ipm(const PstFile& file, const MessageStore& store);

}  // namespace pst::engine
