// The folder tree (MS-PST 2.4.4): the folders below a start folder, built and
// checked as they are walked.
//
// Nodes of one folder, by NID type (the low five bits of the NID):
//   TYPE  NODE
//   0x02  the folder's property context (0x03 for a search folder)
//   0x0D  its hierarchy table: one row per subfolder, dwRowID = its NID
//   0x0E  its contents table: one row per message, dwRowID = its NID (type 0x04)
//
// Properties read from each folder, all required:
//   ID      TYPE    NAME
//   0x3001  0x001F  PidTagDisplayName
//   0x3602  0x0003  PidTagContentCount
//   0x3603  0x0003  PidTagContentUnreadCount
//   0x360A  0x000B  PidTagSubfolders (true when its byte is not 0)
//
// Hierarchy-table column read: the first of tag 0x3001001F (the child's
// name as the table lists it), compared with the child's own name.
//
// A fault that leaves the tree usable is a finding and the walk goes on; a
// fault that makes it unusable is a `PstError` and ends the walk, dropping
// the partial tree and the findings with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pst/format/ltp/table_context.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/format/result.h"

namespace pst {

inline constexpr std::uint64_t kMaxFolderDepth = 64;  // the start folder is at depth 0
// PidTagDisplayName as PtypString, the column tag a hierarchy table shows it under.
inline constexpr std::uint32_t kTagDisplayName = std::uint32_t{tag::kDisplayName} << 16 | 0x001F;

struct StoreFolder {
  std::uint32_t nid = 0;
  std::string name;  // UTF-8; an unpaired surrogate as U+FFFD, with a finding
  std::uint64_t content_count = 0;
  std::uint64_t unread_count = 0;
  std::vector<StoreFolder> children;  // by `sort_folder_children`
  // The rows of its contents table that name normal messages, in table
  // order: the walk reads the table whole to count it, and a listing of the
  // folder starts from the same rows.
  std::vector<std::uint32_t> messages;
};

// The row IDs of contents table `nid`, in row order, read a block at a time
// so that a folder of any size costs only its list; none when the node is
// absent. Errors are those of opening the table whole.
[[nodiscard]] Result<std::optional<std::vector<std::uint32_t>>> contents_row_ids(const PstFile& file, std::uint32_t nid,
                                                                                 std::uint64_t max_rows);

// The finding for a folder whose name holds an unpaired UTF-16 surrogate,
// read with U+FFFD in its place; copies keep the stored bytes.
inline constexpr std::string_view kMendedNameFinding =
    "display name holds an unpaired UTF-16 surrogate; read with U+FFFD";

struct FolderFinding {
  std::string message;
  std::uint32_t nid = 0;  // the folder the finding is about

  friend bool operator==(const FolderFinding&, const FolderFinding&) = default;
};

// The state of one walk. The file is only read; it must outlive the walk.
struct FolderWalk {
  explicit FolderWalk(const PstFile& f) : file(f), options(f.options()) {}

  const PstFile& file;
  const OpenOptions& options;  // max_table_rows bounds every table opened
  std::unordered_set<std::uint32_t> visited;
  std::vector<FolderFinding> findings;  // in the order found
  bool list_messages = true;  // false: each folder's `messages` stays empty; its rows are counted all the same
};

// The folder `nid` with its whole subtree; `parent` is none for the start
// folder, whose depth is 0. Findings are added to the walk.
//
// Findings come in walk order: a folder's mended name, its parent link, its contents, its
// subfolder flag; then, per hierarchy row in table order, the child's whole
// subtree followed by the name finding about that child.
[[nodiscard]] Result<StoreFolder> check_folder(FolderWalk& walk, std::uint32_t nid, std::optional<std::uint32_t> parent,
                                               std::uint64_t depth);

// Adds a finding when the name the parent's hierarchy table lists for
// `child` differs from the child's own name in any byte.
void check_hierarchy_name(FolderWalk& walk, const std::string& listed_name, const StoreFolder& child);

// A stored PtypInteger32 count; a negative value is PST-M003 "negative count {}".
[[nodiscard]] Result<std::uint64_t> count_from_i32(std::uint32_t nid, std::uint16_t prop_id, std::int32_t value);

// By the UTF-8 bytes of the names (unsigned, no case folding, a prefix
// first), then by NID. Stable.
void sort_folder_children(std::vector<StoreFolder>& children);

}  // namespace pst
