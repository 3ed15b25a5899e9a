// The message store (MS-PST 2.4.3): node 0x21, whose property context names
// the store, holds the password CRC and the record key, and points by entry
// IDs to the top of the personal folders, the wastebasket and the search root.
//
// Properties read from the store:
//   ID      TYPE    NAME
//   0x67FF  0x0003  PidTagPstPassword (PST only; absent = 0 = no password)
//   0x0FF9  0x0102  PidTagRecordKey: 16 bytes, the provider UID of the entry IDs
//   0x3001  0x001F  PidTagDisplayName
//   0x35E0  0x0102  PidTagIpmSubTreeEntryId
//   0x35E3  0x0102  PidTagIpmWastebasketEntryId
//   0x35E7  0x0102  PidTagFinderEntryId (its form is checked, its NID not kept)
//
// Entry ID (MS-PST 2.3.1, EntryID), exactly 24 bytes:
//   OFFSET SIZE DESCRIPTION
//   0      4    rgbFlags: all 0
//   4      16   uid: the store's record key
//   20     4    nid
//
// An OST without PidTagIpmSubTreeEntryId finds its IPM subtree by name:
// root folder 0x122 -> "Root - Mailbox" -> "IPM_SUBTREE".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pst/format/messaging/folder.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/format/result.h"

namespace pst {

struct MessageStore {
  std::string name;                     // PidTagDisplayName
  std::uint32_t ipm_subtree = 0;        // the top of the personal folders
  std::uint32_t wastebasket = 0;        // 0 when the OST fallback found the IPM subtree
  std::vector<StoreFolder> folders;     // the IPM subtree's children; the subtree itself is left out
  std::vector<FolderFinding> findings;  // the walk's, in the order found
};

// The last step of opening a file: the store node, the password check
// (never in an OST), the IPM subtree and the folder walk below it. The
// first error ends it; nothing partial is returned.
// With `FolderMessages::counted`, the folders' message lists stay empty: for
// a reader of the folder tree alone, which a large store's lists would cost
// four bytes a message.
enum class FolderMessages : std::uint8_t { listed, counted };
[[nodiscard]] Result<MessageStore> read_message_store(const PstFile& file,
                                                      FolderMessages messages = FolderMessages::listed);

// The same up to the folder walk: the store node, the password check, the
// IPM subtree and wastebasket; `folders` stays empty. For a reader that finds
// the folders its own way (a recovery that cannot trust the tables).
[[nodiscard]] Result<MessageStore> read_store_node(const PstFile& file);

// The NID an entry ID names, once its form and provider UID are checked;
// `prop_id` is where it came from, for the PST-M004 error.
[[nodiscard]] Result<std::uint32_t> resolve_entry_id(std::uint16_t prop_id, std::span<const std::uint8_t> entry_id,
                                                     std::span<const std::uint8_t> record_key);

// The OST fallback: "IPM_SUBTREE" under "Root - Mailbox" under the root folder.
[[nodiscard]] Result<std::uint32_t> find_ipm_subtree(const PstFile& file, std::uint64_t max_rows);

// The one child of `parent` whose display name is exactly `name`; none or
// several is PST-M005 for `parent`. Every child is opened, with no early stop.
[[nodiscard]] Result<std::uint32_t> find_folder_by_name(const PstFile& file, std::uint64_t max_rows,
                                                        std::uint32_t parent, std::string_view name);

}  // namespace pst
