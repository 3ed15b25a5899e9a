// Folder listing: a folder's contents table as sorted, searchable rows.
//
// The first listing of a folder opens each of its messages' property
// context once, builds one `MessageRow` per message, sorts them and keeps the
// list in the store's `listing_cache`. Every later listing of that folder
// (any query, any page) filters and slices the cached list in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pst/format/messaging/properties.h"  // strip_subject_prefix
#include "pst/view/viewer_error.h"

namespace pst {

struct OpenStore;

// One message of a folder listing; the fields stand in the order the page
// receives them.
struct MessageRow {
  std::uint32_t nid = 0;
  std::string subject;               // PidTagSubject without its prefix marker
  std::string from;                  // PidTagSentRepresentingName, else PidTagSenderName
  std::optional<std::int64_t> date;  // Unix seconds: delivery, else submit, else creation, else last-modification time
  std::uint64_t size = 0;            // PidTagMessageSize when positive
  bool read = false;
  bool attachments = false;
  bool damaged = false;  // the message's node context (data or subnode tree) could not be opened

  friend bool operator==(const MessageRow&, const MessageRow&) = default;
};

// The row of a message whose node cannot be opened: no date, so it sorts
// after every dated row; read, so it never looks like new mail.
[[nodiscard]] MessageRow damaged_row(std::uint32_t nid);

struct FolderPage {
  std::uint32_t folder = 0;
  std::uint64_t total = 0;    // rows of the folder, before filtering
  std::uint64_t matched = 0;  // rows that match the query
  std::uint64_t offset = 0;   // as asked, also past the end
  std::vector<MessageRow> items;
};

// One page of `folder`: `limit` matching rows from position `offset` on.
// Builds and caches the folder's rows on its first listing, reporting
// ("view", i, N) before the i-th of its N messages is opened. The subnode
// trees of the rows up to the page's end (of every matching row, with a
// query) are read before the answer, so each row is damaged exactly when
// its message cannot be opened, and later trees wait for a later page. Fails with
// NoFolder for a NID that is not a folder of the store's tree, and with
// CannotOpen when the contents table cannot be read (nothing is cached then).
[[nodiscard]] ViewResult<FolderPage> list_folder_messages(OpenStore& store, std::uint32_t folder, std::uint64_t offset,
                                                          std::uint64_t limit, std::string_view query);

// The search text as rows are tested against it: White_Space trimmed at both
// ends, then lower-cased (full default mapping). Empty means every row matches.
[[nodiscard]] std::string normalize_query(std::string_view query);

// Whether the lower-cased subject, or else the lower-cased sender, contains
// `needle` (already normalised, not empty) as a run of UTF-8 bytes.
[[nodiscard]] bool row_matches_query(const MessageRow& row, std::string_view needle);

// Filters `rows` (sorted) by the normalised query and copies out the slice.
// Never overflows: a limit of 2^64-1 means no limit.
[[nodiscard]] FolderPage page_rows(std::uint32_t folder, const std::vector<MessageRow>& rows, std::string_view needle,
                                   std::uint64_t offset, std::uint64_t limit);

// The order of every listing and of the search: dated rows first, newest
// first; equal dates, and undated rows, by ascending NID.
[[nodiscard]] bool message_row_before(const MessageRow& a, const MessageRow& b) noexcept;

// Sorts stably by `message_row_before`.
void sort_message_rows(std::vector<MessageRow>& rows);

}  // namespace pst
