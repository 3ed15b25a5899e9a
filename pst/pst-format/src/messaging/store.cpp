/*
 * Opens the message store node, finds the folder at the top of the store's tree and walks that
 * tree into a MessageStore. The top comes from an entry ID matched against the store's record key
 * or, in an OST without that ID, from a search by folder name in two steps. The password is
 * checked before the record key, name or entry IDs are read, so a refused password is reported
 * ahead of faults in those. The walk itself is check_folder's, whose findings are handed on with
 * the folders.
 */
#include "pst/format/messaging/store.h"

#include <algorithm>
#include <optional>

#include "pst/format/le.h"
#include "pst/format/messaging/debug_text.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/password.h"
#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;

// An entry ID is 4 flag bytes, the 16-byte record key and a 4-byte NID: 4 + 16 + 4 = 24.
constexpr std::size_t kEntryIdSize = 24;
constexpr std::size_t kRecordKeySize = 16;

// PidTagPstPassword of a PST; an OST is never refused for its password.
Result<std::uint32_t> stored_password_crc(const PstFile& file, const NodeContext& store) {
  if (file.header().is_ost) return 0;
  auto value = pc_find_property(store, tag::kPstPassword, kPtypInteger32);
  if (!value) return fail(std::move(value.error()));
  // An absent property gives 0, the same value as a stored CRC of 0.
  return *value ? read_u32_le(**value, 0) : 0;
}

// The length is checked here because a key of another size could never equal the 16 bytes in an
// entry ID, and the fault would then be blamed on the entry ID.
Result<Bytes> read_record_key(const NodeContext& store) {
  auto key = pc_find_property(store, tag::kRecordKey, kPtypBinary);
  if (!key) return fail(std::move(key.error()));
  if (!*key) return fail(err::MissingProperty{tag::kRecordKey, kNidMessageStore});
  if ((*key)->size() != kRecordKeySize) {
    return fail(err::PropertyInvalid{tag::kRecordKey, kNidMessageStore,
                                     cat((*key)->size(), " bytes, expected ", kRecordKeySize)});
  }
  return std::move(**key);
}

Result<std::uint32_t> read_entry_id(const NodeContext& store, std::uint16_t prop_id, const Bytes& record_key) {
  auto entry_id = pc_get_binary(store, prop_id);
  if (!entry_id) return fail(std::move(entry_id.error()));
  return resolve_entry_id(prop_id, *entry_id, record_key);
}

}  // namespace

Result<std::uint32_t> resolve_entry_id(std::uint16_t prop_id, std::span<const std::uint8_t> entry_id,
                                       std::span<const std::uint8_t> record_key) {
  auto invalid = [prop_id](std::string detail) { return fail(err::EntryIdInvalid{prop_id, std::move(detail)}); };
  // Must come first: the reads below reach up to byte 23 without checking bounds themselves.
  if (entry_id.size() != kEntryIdSize) return invalid(cat(entry_id.size(), " bytes, expected ", kEntryIdSize));
  if (std::any_of(entry_id.begin(), entry_id.begin() + 4, [](std::uint8_t b) { return b != 0; })) {
    return invalid("flag bytes are not zero");
  }
  if (!std::ranges::equal(entry_id.subspan(4, kRecordKeySize), record_key)) {
    return invalid("provider UID does not match this PST's record key");
  }
  // Little-endian, so bytes 22 80 00 00 give NID 0x8022. Whether that node exists or is a folder
  // is not checked here; check_folder finds out for the top folder.
  return read_u32_le(entry_id, 20);
}

// Opens each child listed in the parent's hierarchy table and compares its own name property, not
// the name in the row. The match is exact, including case, and there must be just one.
Result<std::uint32_t> find_folder_by_name(const PstFile& file, std::uint64_t max_rows, std::uint32_t parent,
                                          std::string_view name) {
  auto table = open_table(file, with_nid_type(parent, kNidTypeHierarchyTable), max_rows);
  if (!table) return fail(std::move(table.error()));
  std::vector<std::uint32_t> row_ids;
  // With no hierarchy table the list stays empty, which ends below as zero matches.
  if (*table) {
    for (const TableRow& row : (*table)->rows) row_ids.push_back(row.row_id);
    // Releases the table before the children are opened, as only the row IDs are still needed.
    table->reset();
  }
  std::uint64_t matches = 0;
  std::uint32_t found = 0;
  // A sibling that does not read is not what we look for only if another
  // one bears the name: its damage is the folder's own, which the check and
  // every copy report, and must not hide the whole store from repair.
  std::optional<PstError> unreadable;
  // Keeps the first error only; later ones are dropped.
  auto keep = [&](PstError&& error) {
    if (!unreadable) unreadable = std::move(error);
  };
  for (std::uint32_t nid : row_ids) {
    auto child = open_node_context(file, nid, "folder");
    if (!child) {
      keep(std::move(child.error()));
      continue;
    }
    auto child_name = pc_get_display_name(*child);
    if (!child_name) {
      keep(std::move(child_name.error()));
      continue;
    }
    if (*child_name == name) {
      ++matches;
      found = nid;
    }
  }
  // One match wins even if siblings failed to read. With no match, the first read error is
  // returned, since that folder may be the one sought. Two matches are refused whether or not a
  // sibling failed.
  if (matches == 0 && unreadable) return tl::unexpected(std::move(*unreadable));
  if (matches != 1) {
    return fail(err::NodeInvalid{parent, cat("OST without store entry IDs: ", matches, " folders named ",
                                             debug_quoted(name), " (expected one)")});
  }
  return found;
}

// Both steps need a unique match; a failure in the first is returned unchanged.
Result<std::uint32_t> find_ipm_subtree(const PstFile& file, std::uint64_t max_rows) {
  auto mailbox = find_folder_by_name(file, max_rows, kNidRootFolder, "Root - Mailbox");
  if (!mailbox) return mailbox;
  return find_folder_by_name(file, max_rows, *mailbox, "IPM_SUBTREE");
}

Result<MessageStore> read_store_node(const PstFile& file) {
  MessageStore result;
  {
    // The store node and its record key live only while the top is found.
    auto store = open_node_context(file, kNidMessageStore, "message store");
    if (!store) return fail(std::move(store.error()));

    auto stored_crc = stored_password_crc(file, *store);
    if (!stored_crc) return fail(std::move(stored_crc.error()));
    if (auto checked = check_password(*stored_crc, file.options()); !checked) {
      return fail(std::move(checked.error()));
    }

    auto record_key = read_record_key(*store);
    if (!record_key) return fail(std::move(record_key.error()));
    auto name = pc_get_display_name(*store);
    if (!name) return fail(std::move(name.error()));
    result.name = std::move(*name);

    // Looked up rather than required, because absence is allowed in an OST and selects the search
    // by name.
    auto ipm_entry_id = pc_find_property(*store, tag::kIpmSubTreeEntryId, kPtypBinary);
    if (!ipm_entry_id) return fail(std::move(ipm_entry_id.error()));
    // An OST that does have the entry ID takes the other branch and is held to the same checks as
    // a PST. On this branch the wastebasket keeps its default value.
    if (!*ipm_entry_id && file.header().is_ost) {
      auto found = find_ipm_subtree(file, file.options().max_table_rows);
      if (!found) return fail(std::move(found.error()));
      result.ipm_subtree = *found;
    } else {
      if (!*ipm_entry_id) return fail(err::MissingProperty{tag::kIpmSubTreeEntryId, kNidMessageStore});
      auto ipm_subtree = resolve_entry_id(tag::kIpmSubTreeEntryId, **ipm_entry_id, *record_key);
      if (!ipm_subtree) return fail(std::move(ipm_subtree.error()));
      result.ipm_subtree = *ipm_subtree;
      auto wastebasket = read_entry_id(*store, tag::kIpmWastebasketEntryId, *record_key);
      if (!wastebasket) return fail(std::move(wastebasket.error()));
      result.wastebasket = *wastebasket;
      // Only the finder's form is checked: a store whose search root is gone still opens.
      if (auto finder = read_entry_id(*store, tag::kFinderEntryId, *record_key); !finder) {
        return fail(std::move(finder.error()));
      }
    }
  }
  return result;
}

Result<MessageStore> read_message_store(const PstFile& file, FolderMessages messages) {
  auto result = read_store_node(file);
  if (!result) return result;
  FolderWalk walk(file);
  walk.list_messages = messages == FolderMessages::listed;
  // The top has no containing folder, so passing no parent skips the parent link check.
  auto top = check_folder(walk, result->ipm_subtree, std::nullopt, 0);
  if (!top) return fail(std::move(top.error()));
  // Only the children are kept. The top folder's own name, counts and messages are dropped, though
  // findings about it remain in the list.
  result->folders = std::move(top->children);
  result->findings = std::move(walk.findings);
  return result;
}

}  // namespace pst
