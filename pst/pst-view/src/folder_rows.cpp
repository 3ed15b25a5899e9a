// Building a folder's rows: its contents table, then each message's property
// context once, and nothing else of the message (no body, recipients or
// attachments), so the first listing of a large folder stays cheap. The
// subnode trees are left to the listing, which reads those of the rows it
// hands out.
#include "folder_rows.h"

#include "pst/format/batches.h"
#include "pst/format/filetime.h"
#include "pst/format/le.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/progress.h"
#include "pst/format/text.h"
#include "pst/reader/properties.h"
#include "pst/view/open_store.h"

namespace pst {
namespace {

// Folders with fewer messages are read by the calling thread alone, each
// message reported before it is opened.
constexpr BatchPlan kRowPlan{.batch = 256, .share_from = 4096, .max_helpers = 3};

constexpr std::uint8_t kFlagRead = 0x01;       // MSGFLAG_READ
constexpr std::uint8_t kFlagHasAttach = 0x10;  // MSGFLAG_HASATTACH

// The value of a property of exactly `size` bytes; anything else (absent, a
// read failure, another type or length) is none and the field falls back.
std::optional<Bytes> fixed_value(const NodeContext& ctx, std::uint16_t prop_id, std::uint16_t prop_type,
                                 std::size_t size) {
  auto value = pc_find_property(ctx, prop_id, prop_type);
  if (!value || !*value || (*value)->size() != size) return std::nullopt;
  return std::move(**value);
}

std::optional<std::int64_t> row_date(const NodeContext& ctx) {
  // The last modification time is the last resort: stores written by some
  // programs carry no other time on a message.
  for (const std::uint16_t prop_id :
       {tag::kMessageDeliveryTime, tag::kClientSubmitTime, tag::kCreationTime, tag::kLastModificationTime}) {
    const auto value = fixed_value(ctx, prop_id, kPtypTime, 8);
    if (!value) continue;
    const std::uint64_t filetime = read_u64_le(*value, 0);
    if (filetime != 0) return unix_seconds_from_filetime(filetime);
  }
  return std::nullopt;
}

MessageRow read_message_row(const NodeContext& ctx, std::uint32_t nid) {
  MessageRow row;
  row.nid = nid;
  if (const auto flags = fixed_value(ctx, tag::kMessageFlags, kPtypInteger32, 4)) {
    row.read = ((*flags)[0] & kFlagRead) != 0;
    row.attachments = ((*flags)[0] & kFlagHasAttach) != 0;
  }
  const std::uint32_t codepage = string8_codepage(ctx);
  row.subject = strip_subject_prefix(node_text(ctx, tag::kSubject, codepage).value_or(""));
  std::optional<std::string> from = node_text(ctx, tag::kSentRepresentingName, codepage);
  if (!from) from = node_text(ctx, tag::kSenderName, codepage);
  row.from = std::move(from).value_or("");
  row.date = row_date(ctx);
  if (const auto size = fixed_value(ctx, tag::kMessageSize, kPtypInteger32, 4)) {
    const auto v = static_cast<std::int32_t>(read_u32_le(*size, 0));
    row.size = v > 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  return row;
}

// The NIDs of the normal messages that the folder's contents table lists.
ViewResult<std::vector<std::uint32_t>> read_contents(const OpenStore& store, std::uint32_t folder) {
  std::vector<std::uint32_t> messages;
  auto table = open_table(store.file, with_nid_type(folder, kNidTypeContentsTable), store.options.max_table_rows);
  if (!table) {
    return tl::unexpected(ViewerError(
        ViewerError::CannotOpen{text::cat("folder 0x", text::Hex{folder}, ": ", table.error().to_string())}));
  }
  if (!*table) return messages;
  messages.reserve((*table)->rows.size());
  for (const TableRow& r : (*table)->rows) {
    if (nid_type(r.row_id) == kNidTypeNormalMessage) messages.push_back(r.row_id);
  }
  return messages;
}

}  // namespace

ViewResult<FolderRows> build_folder_rows(const OpenStore& store, std::uint32_t folder, bool search,
                                         std::optional<std::vector<std::uint32_t>> kept) {
  FolderRows out;
  std::vector<MessageRow>& rows = out.rows;
  // A search folder's contents are other folders' messages; they are listed there.
  if (search) return out;
  if (!kept) {
    auto read = read_contents(store, folder);
    if (!read) return tl::unexpected(std::move(read.error()));
    kept = std::move(*read);
  }
  const std::vector<std::uint32_t>& messages = *kept;

  const std::uint64_t total = messages.size();
  std::vector<std::uint64_t> trees(messages.size(), 0);
  const auto read_row = [&](std::size_t i) {
    const std::uint32_t nid = messages[i];
    auto ctx = open_node_properties(store.file, nid, "message");
    if (!ctx) return damaged_row(nid);
    trees[i] = ctx->unread_subnodes;
    return read_message_row(*ctx, nid);
  };
  if (total < kRowPlan.share_from) {
    rows.reserve(messages.size());
    for (std::uint64_t i = 0; i < total; ++i) {
      report_progress("view", i + 1, total);
      rows.push_back(read_row(i));
    }
  } else {
    // Each message is one small read; a large folder's are shared out among
    // a few threads, and this thread still reports each message once, in
    // order, as the batches complete.
    rows.resize(messages.size());
    std::uint64_t reported = 0;
    share_out(
        messages.size(), kRowPlan,
        [&](std::size_t begin, std::size_t end, unsigned) {
          for (std::size_t i = begin; i < end; ++i) rows[i] = read_row(i);
        },
        [&](std::size_t done) {
          for (; reported < done; ++reported) report_progress("view", reported + 1, total);
        },
        [] { return false; });
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (trees[i] != 0) out.unread_trees.emplace(messages[i], trees[i]);
  }
  sort_message_rows(rows);
  return out;
}

}  // namespace pst
