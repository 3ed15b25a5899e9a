/*
 * Builds an ExportedMessage from one message node of an open store. Both entry points look the
 * node up and pass its data and subnode BIDs to export_node, which converts the message's own
 * properties first and then adds recipients and attachments from the subnode tree. When mail
 * options are given, an attached message goes through embedded_message back into export_node one
 * level deeper. A node that cannot be read ends that export_node call with an error, but for an
 * attached message the error becomes an empty result and the attachment is converted the ordinary
 * way.
 */
#include "pst/export/message/export.h"

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "pst/export/message/address.h"
#include "pst/export/message/convert.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/ndb/subnode.h"
#include "pst/format/text.h"
#include "pst/reader/logical.h"
#include "pst/reader/properties.h"
#include "pst/view/open_store.h"

namespace pst {
namespace {

constexpr std::int32_t kRecipientTo = 1;

tl::unexpected<MessageError> unreadable(std::uint32_t nid, std::string text) {
  return tl::unexpected(MessageError(MessageError::Unreadable{std::move(text), nid}));
}

// Every row of the recipient table, in table order.
void export_recipients(const logical::Table& table, ExportedMessage& message) {
  for (const LogicalRow& row : table.rows) {
    // A table without this column, or a row whose cell is missing or shorter than four bytes,
    // counts as a To recipient.
    const std::int32_t type = read_cell_long(table.columns, row, tag::kRecipientType).value_or(kRecipientTo);
    // Captures the row and the message by reference, so it is good only within this iteration. It
    // needs the message's string8_codepage, which is why the message properties are converted
    // before the recipients.
    const TextLookup cell_text = [&](std::uint16_t prop_id) {
      return read_cell_text(table.columns, row, prop_id, message.string8_codepage);
    };
    export_recipient(type, cell_text, message);
  }
}

// The message's own properties, converted. The node's values go when this
// returns, before the recipients and attachments are read.
MessageResult<ExportedMessage> convert_message_node(const OpenStore& store, std::uint64_t bid_data,
                                                    std::uint64_t bid_sub, std::uint32_t nid) {
  auto node = read_logical_node(store.file, bid_data, bid_sub, store.options);
  if (!node) return unreadable(nid, node.error().to_string());
  auto* own = std::get_if<logical::Properties>(&*node);
  if (!own) {
    // Built only for its text; the caller gets an Unreadable error like that of a failed read.
    const CopyError not_properties(
        CopyError::CannotCopy{text::cat("message 0x", text::Hex{nid}, " is not a property context")});
    return unreadable(nid, not_properties.to_string());
  }
  return convert_message_properties(std::move(own->properties));
}

constexpr std::int32_t kAttachEmbedded = 5;

// Declared ahead because embedded_message and export_node call each other. A null `mail` turns off
// the special handling of embedded messages and OLE objects; `depth` is 0 for the message the
// caller asked for.
MessageResult<ExportedMessage> export_node(const OpenStore& store, std::uint64_t bid_data, std::uint64_t bid_sub,
                                           std::uint32_t nid, const MailExportOptions* mail, std::size_t depth);

// An attached message, exported as a message of its own from the attachment's
// subnodes; none when it cannot be reached, so that the caller keeps its note.
std::optional<ExportedMessage> embedded_message(const OpenStore& store, const SubnodeEntry& attachment,
                                                const std::vector<LogicalProperty>& props, std::uint32_t nid,
                                                const MailExportOptions& mail, std::size_t depth) {
  const LogicalProperty* object = find_property(props, tag::kAttachDataBinary, kPtypObject);
  // The value must hold a four-byte NID. With max_depth 2, calls at depth 0 and 1 go on to export
  // depths 1 and 2, and a call at depth 2 stops here; with max_depth 0 no attached message is
  // opened.
  if (!object || object->value.size() < 4 || attachment.bid_sub == 0 || depth + 1 > mail.max_depth) return std::nullopt;
  // The first four bytes are a little-endian NID: 24 80 00 00 gives 0x8024. The top byte is
  // widened to unsigned before its shift, since 0x80 or more moved up 24 bits does not fit a
  // signed int.
  const std::uint32_t inner = static_cast<std::uint32_t>(object->value[0]) | object->value[1] << 8 |
                              object->value[2] << 16 | static_cast<std::uint32_t>(object->value[3]) << 24;
  // The NID is looked up among the attachment's own subnodes, not those of the message that holds
  // it.
  auto map = read_subnode_tree(store.file, attachment.bid_sub);
  if (!map) return std::nullopt;
  const SubnodeEntry* entry = map->find(inner);
  if (!entry) return std::nullopt;
  auto message = export_node(store, entry->bid_data, entry->bid_sub, nid, &mail, depth + 1);
  if (!message) return std::nullopt;
  return std::move(*message);
}

constexpr std::int32_t kAttachOle = 6;

// An OLE object's bytes (its storage, as the attachment's subnode holds it),
// which PidTagAttachDataObject names; none when that subnode is missing or
// cannot be read.
std::optional<std::vector<std::uint8_t>> ole_object(const OpenStore& store, const SubnodeEntry& attachment,
                                                    const std::vector<LogicalProperty>& props) {
  const LogicalProperty* object = find_property(props, tag::kAttachDataBinary, kPtypObject);
  if (!object || object->value.size() < 4 || attachment.bid_sub == 0) return std::nullopt;
  const std::uint32_t named = static_cast<std::uint32_t>(object->value[0]) | object->value[1] << 8 |
                              object->value[2] << 16 | static_cast<std::uint32_t>(object->value[3]) << 24;
  auto map = read_subnode_tree(store.file, attachment.bid_sub);
  // Tells a subnode that is not there from one that is, before its value is read; both failures
  // give the caller none.
  if (!map || !map->find(named)) return std::nullopt;
  auto data = read_subnode_value(*map, store.file, named);
  if (!data) return std::nullopt;
  return std::move(*data);
}

MessageResult<ExportedMessage> export_node(const OpenStore& store, std::uint64_t bid_data, std::uint64_t bid_sub,
                                           std::uint32_t nid, const MailExportOptions* mail, std::size_t depth) {
  auto converted = convert_message_node(store, bid_data, bid_sub, nid);
  if (!converted) return tl::unexpected(std::move(converted.error()));
  // Refers into `converted`, so what is added through it below is part of the returned result.
  ExportedMessage& message = *converted;

  // Stays empty when bid_sub is 0; the table lookup and the loop then find nothing, and the
  // message is returned with its own properties alone.
  SubnodeMap subnodes;
  if (bid_sub != 0) {
    auto map = read_subnode_tree(store.file, bid_sub);
    if (!map) return unreadable(nid, map.error().to_string());
    subnodes = std::move(*map);
  }

  if (const SubnodeEntry* table = subnodes.find(kNidRecipientTable)) {
    auto recipients = read_logical_node(store.file, table->bid_data, table->bid_sub, store.options);
    if (!recipients) return unreadable(nid, recipients.error().to_string());
    // A message without a recipient table, or whose node there is not a table, is exported without
    // recipients; only a failed read is an error.
    if (const auto* rows = std::get_if<logical::Table>(&*recipients)) export_recipients(*rows, message);
  }

  // Each node's values are bounded by the reader; the attachments a message
  // keeps are bounded here, since many attachment subnodes may name the same
  // data and every one would be copied.
  std::uint64_t kept = 0;
  for (const SubnodeEntry& sub : subnodes) {
    if (nid_type(sub.nid) != kNidTypeAttachment) continue;
    auto attachment = read_logical_node(store.file, sub.bid_data, sub.bid_sub, store.options);
    // One attachment node that cannot be read fails the whole message, while one that is not a
    // property context is passed over.
    if (!attachment) return unreadable(nid, attachment.error().to_string());
    auto* props = std::get_if<logical::Properties>(&*attachment);
    if (!props) continue;
    std::optional<ExportedMessage> embedded;
    const std::optional<std::int32_t> method = find_long_property(props->properties, tag::kAttachMethod);
    if (mail && method == kAttachEmbedded) {
      embedded = embedded_message(store, sub, props->properties, nid, *mail, depth);
    }
    // Compared with the count after conversion, to tell whether an attachment was added whose
    // bytes must be counted.
    const std::size_t before = message.attachments.size();
    if (mail && method == kAttachOle) {
      // A mail file carries an OLE object as an attachment of its bytes.
      if (auto object = ole_object(store, sub, props->properties)) {
        // The records may be moved only now, because ole_object has finished reading them; if it
        // gives none, the other branch still needs them whole.
        std::vector<LogicalProperty> by_value = std::move(props->properties);
        // Both the method and the old object record go, so that the record added below is the only
        // one with the data's prop_id. Lookups take the first record of an id and would otherwise
        // stop at the old one.
        std::erase_if(by_value, [](const LogicalProperty& p) {
          return p.prop_id == tag::kAttachMethod || p.prop_id == tag::kAttachDataBinary;
        });
        by_value.push_back({.value = std::move(*object), .prop_id = tag::kAttachDataBinary, .prop_type = 0x0102});
        // Moves the record just appended to its place by prop_id.
        std::sort(by_value.begin(), by_value.end(),
                  [](const LogicalProperty& a, const LogicalProperty& b) { return a.prop_id < b.prop_id; });
        convert_attachment(std::move(by_value), message);
        if (!message.attachments.back().mime) message.attachments.back().mime = "application/octet-stream";
      } else {
        // The count shows whether this conversion added a note; without the check, a note
        // belonging to an earlier attachment could be reworded.
        const std::size_t notes = message.notes.size();
        convert_attachment(std::move(props->properties), message);
        if (message.notes.size() > notes) message.notes.back() = note::object_unreadable(message.notes.back());
      }
    } else if (embedded) {
      // No data record replaces the erased one: the content travels in `embedded` instead.
      std::vector<LogicalProperty> by_value = std::move(props->properties);
      std::erase_if(by_value, [](const LogicalProperty& p) {
        return p.prop_id == tag::kAttachMethod || p.prop_id == tag::kAttachDataBinary;
      });
      convert_attachment(std::move(by_value), message);
      message.attachments.back().embedded.push_back(std::move(*embedded));
    } else {
      // Also taken by an attached message that could not be reached; embedded_message only reads
      // the records, so they are still complete.
      convert_attachment(std::move(props->properties), message);
    }
    if (message.attachments.size() == before) continue;
    // Adds only this attachment's own `data`. The attachments inside an embedded message were held
    // to the same limit by their own export_node call, with its own count.
    kept += message.attachments.back().data.size();
    // Reaching the limit exactly is allowed. With a limit of 100, attachments of 60 and 50 bytes
    // fail at the second, with 110 reported.
    if (kept > store.options.max_node_data) {
      const PstError too_large = err::TooLarge{kept, store.options.max_node_data, "attachments of one message"};
      return unreadable(nid, too_large.to_string());
    }
  }
  return converted;
}

// The type is tested before the lookup, so the NID of any other kind of node gives the same
// NoMessage error as an unknown one.
std::optional<NodeEntry> message_entry(const OpenStore& store, std::uint32_t nid) {
  return nid_type(nid) == kNidTypeNormalMessage ? store.file.nodes().find(nid) : std::nullopt;
}

}  // namespace

MessageResult<ExportedMessage> export_message(const OpenStore& store, std::uint32_t nid) {
  const std::optional<NodeEntry> entry = message_entry(store, nid);
  if (!entry) return tl::unexpected(MessageError(MessageError::NoMessage{nid}));
  return export_node(store, entry->bid_data, entry->bid_sub, nid, nullptr, 0);
}

MessageResult<ExportedMessage> export_message(const OpenStore& store, std::uint32_t nid,
                                              const MailExportOptions& options) {
  const std::optional<NodeEntry> entry = message_entry(store, nid);
  if (!entry) return tl::unexpected(MessageError(MessageError::NoMessage{nid}));
  return export_node(store, entry->bid_data, entry->bid_sub, nid, &options, 0);
}

}  // namespace pst
