#include "engine/import/tree.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "pst/format/crc.h"
#include "pst/format/ltp/table_context.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "support/le.h"

namespace pst::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An OLE object's compound file (what PidTagAttachDataObject names) is a
// value of its node kept in a subnode of type kNidTypeLtp; the writer's own
// value subnodes take other NIDs of the type.
constexpr std::uint32_t kFirstSubnodeIndex = 0x401;
constexpr std::uint32_t kBuckets = 251;

// The columns Outlook gives every recipient and attachment table; a
// recipient's other properties become columns of their own.
constexpr std::array<std::uint32_t, 13> kRecipientColumns = {0x0C150003, 0x0E0F000B, 0x0FF90102, 0x0FFE0003, 0x0FFF0102,
                                                             0x3001001F, 0x3002001F, 0x3003001F, 0x300B0102, 0x39000003,
                                                             0x39050003, 0x3A20001F, 0x3A40000B};
constexpr std::array<std::uint32_t, 4> kAttachmentColumns = {0x0E200003, 0x3704001F, 0x37050003, 0x370B0003};

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
// A PtypObject value: the subnode it names, then the size of what that holds.
Bytes object_value(std::uint32_t nid, std::uint32_t size) {
  Bytes value = le32(nid);
  const Bytes size_bytes = le32(size);
  value.insert(value.end(), size_bytes.begin(), size_bytes.end());
  return value;
}

std::string key_of(const mail::PropertyName& name) {
  std::string key(name.guid.begin(), name.guid.end());
  return key + (name.lid ? "#" + std::to_string(*name.lid) : "$" + name.name);
}

// The cell of `column` from a row's properties: the value when its type is
// the column's; an 8-bit string in a Unicode column as Unicode.
// The value is moved out of the row, which is done with once its cells are.
std::optional<Bytes> cell_of(logical::Properties& props, std::uint32_t column) {
  const auto id = static_cast<std::uint16_t>(column >> 16);
  const auto type = static_cast<std::uint16_t>(column & 0xFFFF);
  auto* p = const_cast<LogicalProperty*>(mail::find(props, id));
  if (!p) return std::nullopt;
  if (p->prop_type == type) return std::move(p->value);
  if (type == kPtypString && p->prop_type == kPtypString8) {
    if (auto text = mail::text_of(props, id)) return mail::utf16le(*text);
  }
  return std::nullopt;
}

// Each row's properties are given back as its cells are made: a message
// with 200,000 recipients then holds its recipients about once, not twice.
logical::Table table_of(std::vector<std::uint32_t> columns, std::vector<logical::Properties>&& rows,
                        const std::vector<std::uint32_t>& row_ids) {
  columns.push_back(kTagLtpRowId);
  columns.push_back(kTagLtpRowVer);
  std::sort(columns.begin(), columns.end());
  logical::Table table;
  table.columns = columns;
  table.rows.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    LogicalRow row;
    std::size_t bytes = 8;  // the row ID and version
    for (const LogicalProperty& p : rows[r].properties) bytes += p.value.size();
    row.cells.reserve(columns.size(), bytes);
    row.row_id = row_ids[r];
    for (std::uint32_t column : columns) {
      if (column == kTagLtpRowId) {
        row.cells.push_back(le32(row.row_id));
      } else if (column == kTagLtpRowVer) {
        row.cells.push_back(le32(0));
      } else {
        row.cells.push_back(cell_of(rows[r], column));
      }
    }
    logical::Properties().properties.swap(rows[r].properties);
    table.rows.push_back(std::move(row));
  }
  return table;
}

class TreeBuilder {
 public:
  TreeBuilder(StoreNames* names, const mail::NameMap& source_names) : names_(names), source_names_(source_names) {}

  LogicalTree message(mail::MailMessage& m) {
    LogicalTree tree;
    logical::Properties props = renamed(std::move(m.properties), m.names);
    mail::PropertyBag bag(props);
    std::uint64_t size = 0;
    tree.subnodes.push_back(recipient_table(m, size));

    // Attachments: a node each, and a row each in the attachment table.
    std::vector<logical::Properties> attachment_rows;
    std::vector<std::uint32_t> attachment_ids;
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
      LogicalTree node = attachment_node(m.attachments[i], i, m.names, size);
      const auto& attach = std::get<logical::Properties>(node.node);
      attachment_rows.push_back(attach);
      attachment_ids.push_back(node.nid);
      tree.subnodes.push_back(std::move(node));
    }
    if (!m.attachments.empty()) {
      tree.subnodes.push_back(
          {kNidAttachmentTable,
           table_of({kAttachmentColumns.begin(), kAttachmentColumns.end()}, std::move(attachment_rows), attachment_ids),
           {},
           {}});
      bag.boolean(tag::kHasAttachments, true);
      const auto flags = mail::i32_of(props, tag::kMessageFlags).value_or(0);
      bag.i32(tag::kMessageFlags, flags | tag::kMessageFlagHasAttach);
    }
    std::sort(tree.subnodes.begin(), tree.subnodes.end(),
              [](const LogicalTree& a, const LogicalTree& b) { return a.nid < b.nid; });
    if (!mail::find(props, tag::kMessageClass)) bag.text(tag::kMessageClass, "IPM.Note");
    if (!mail::find(props, tag::kMessageFlags)) bag.i32(tag::kMessageFlags, tag::kMessageFlagRead);
    for (const LogicalProperty& p : props.properties) size += p.value.size() + 8;
    size_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, INT32_MAX));
    if (!mail::find(props, tag::kMessageSize)) bag.i32(tag::kMessageSize, static_cast<std::int32_t>(size_));
    tree.node = std::move(props);
    return tree;
  }

 private:
  // Recipients: every property of a row is a column of the table.
  LogicalTree recipient_table(mail::MailMessage& m, std::uint64_t& size) {
    std::vector<std::uint32_t> columns(kRecipientColumns.begin(), kRecipientColumns.end());
    std::vector<logical::Properties> rows;
    std::vector<std::uint32_t> ids;
    for (logical::Properties& r : m.recipients) {
      logical::Properties row = renamed(std::move(r), m.names);
      for (const LogicalProperty& p : row.properties) {
        const std::uint32_t column = static_cast<std::uint32_t>(p.prop_id) << 16 | p.prop_type;
        const bool known =
            std::any_of(columns.begin(), columns.end(), [&](std::uint32_t c) { return c >> 16 == p.prop_id; });
        if (!known && column >> 16 != kTagLtpRowId >> 16 && column >> 16 != kTagLtpRowVer >> 16)
          columns.push_back(column);
        size += p.value.size();
      }
      ids.push_back(static_cast<std::uint32_t>(rows.size()));
      rows.push_back(std::move(row));
    }
    if (columns.size() > 250) columns.resize(250);  // a table has at most 255 columns
    return {kNidRecipientTable, table_of(std::move(columns), std::move(rows), ids), {}, {}};
  }

  // Attachment `i` as its node: an attached message below it, an OLE
  // object's bytes as its subnode, or its data as a property.
  LogicalTree attachment_node(mail::MailAttachment& a, std::size_t i, const mail::NameMap& names, std::uint64_t& size) {
    LogicalTree node;
    node.nid = (kFirstSubnodeIndex + static_cast<std::uint32_t>(i)) << 5 | kNidTypeAttachment;
    logical::Properties attach = renamed(std::move(a.properties), names);
    mail::PropertyBag attach_bag(attach);
    if (!a.embedded.empty()) {
      const mail::NameMap& inner_names = a.embedded.front().names.empty() ? names : a.embedded.front().names;
      TreeBuilder inner_builder(names_, inner_names);
      LogicalTree inner = inner_builder.message(a.embedded.front());
      inner.nid = (kFirstSubnodeIndex + static_cast<std::uint32_t>(i)) << 5 | kNidTypeNormalMessage;
      const std::uint32_t inner_size = inner_builder.size_;
      attach_bag.set(tag::kAttachDataBinary, kPtypObject, object_value(inner.nid, inner_size));
      attach_bag.i32(tag::kAttachMethod, tag::kAttachEmbeddedMessage);
      if (!mail::find(attach, tag::kAttachSize))
        attach_bag.i32(tag::kAttachSize, static_cast<std::int32_t>(inner_size));
      size += inner_size;
      node.subnodes.push_back(std::move(inner));
    } else if (!a.object.empty()) {
      // An OLE object: its compound file as the attachment's subnode kept
      // as bytes, named with its size by PidTagAttachDataObject.
      const std::uint32_t object_nid = kFirstSubnodeIndex << 5 | kNidTypeLtp;
      const auto object_size = static_cast<std::uint32_t>(std::min<std::size_t>(a.object.size(), UINT32_MAX));
      attach_bag.set(tag::kAttachDataBinary, kPtypObject, object_value(object_nid, object_size));
      if (!mail::find(attach, tag::kAttachSize)) {
        attach_bag.i32(tag::kAttachSize, static_cast<std::int32_t>(std::min<std::size_t>(a.object.size(), INT32_MAX)));
      }
      size += a.object.size();
      node.raw.push_back({object_nid, std::move(a.object), {}});
    } else if (const LogicalProperty* data = mail::find(attach, tag::kAttachDataBinary);
               data && data->prop_type == kPtypBinary) {
      size += data->value.size();
      if (!mail::find(attach, tag::kAttachSize)) {
        attach_bag.i32(tag::kAttachSize,
                       static_cast<std::int32_t>(std::min<std::size_t>(data->value.size(), INT32_MAX)));
      }
    }
    node.node = std::move(attach);
    return node;
  }

  // Named properties moved to the store's IDs, in ascending ID order.
  logical::Properties renamed(logical::Properties props, const mail::NameMap& local) {
    logical::Properties out;
    out.properties.reserve(props.properties.size());
    mail::PropertyBag bag(out);
    for (LogicalProperty& p : props.properties) {
      if (p.prop_id < 0x8000) {
        bag.set(p.prop_id, p.prop_type, std::move(p.value));
        continue;
      }
      const mail::PropertyName* name = nullptr;
      if (auto at = local.find(p.prop_id); at != local.end()) {
        name = &at->second;
      } else if (auto outer = source_names_.find(p.prop_id); outer != source_names_.end()) {
        name = &outer->second;
      }
      if (!name || !names_) continue;
      if (auto id = names_->id_of(*name)) bag.set(*id, p.prop_type, std::move(p.value));
    }
    return out;
  }

  StoreNames* names_;
  const mail::NameMap& source_names_;
  std::uint32_t size_ = 0;
};

}  // namespace

StoreNames::StoreNames() {
  // PidLidCommonStart, as a new store holds it: the map then always has a
  // GUID and an entry, which readers ask of it.
  mail::PropertyName common{
      .guid = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46},
      .lid = 0x8516,
      .name = {}};
  (void)id_of(common);
}

std::optional<std::uint16_t> StoreNames::id_of(const mail::PropertyName& name) {
  const std::string key = key_of(name);
  if (auto at = ids_.find(key); at != ids_.end()) return at->second;
  if (names_.size() >= 0x7FFF) return std::nullopt;
  const auto id = static_cast<std::uint16_t>(0x8000 + names_.size());
  names_.emplace(id, name);
  ids_.emplace(key, id);
  return id;
}

logical::Properties StoreNames::map_properties() const {
  const mail::NameStreams streams = mail::build_name_streams(names_);
  logical::Properties map;
  mail::PropertyBag bag(map);
  bag.i32(tag::kNameidBucketCount, static_cast<std::int32_t>(kBuckets));
  bag.binary(tag::kNameidStreamGuid, streams.guids)
      .binary(tag::kNameidStreamEntry, streams.entries)
      .binary(tag::kNameidStreamString, streams.strings);
  // The lookup buckets: each entry again in the bucket its hash picks.
  std::map<std::uint16_t, Bytes> buckets;
  std::size_t k = 0;
  for (const auto& [id, name] : names_) {
    const std::uint32_t kind_index = support::read_u32_le(streams.entries, k * 8 + 4);
    const std::uint32_t key = name.lid ? *name.lid : pst_crc32(mail::utf16le(name.name));
    const std::uint32_t hash = key ^ (kind_index & 0xFFFF);
    Bytes& bucket = buckets[static_cast<std::uint16_t>(tag::kNameidBucketBase + hash % kBuckets)];
    const Bytes a = le32(key), b = le32(kind_index);
    bucket.insert(bucket.end(), a.begin(), a.end());
    bucket.insert(bucket.end(), b.begin(), b.end());
    ++k;
  }
  for (const auto& [id, bucket] : buckets) bag.binary(id, bucket);
  return map;
}

LogicalTree message_tree(mail::MailMessage message, StoreNames* names) {
  const mail::NameMap source = message.names;
  return TreeBuilder(names, source).message(message);
}

bool uses_named_properties(const mail::MailMessage& message) {
  const auto named = [](const logical::Properties& props) {
    return std::any_of(props.properties.begin(), props.properties.end(),
                       [](const LogicalProperty& p) { return p.prop_id >= 0x8000; });
  };
  if (named(message.properties)) return true;
  if (std::any_of(message.recipients.begin(), message.recipients.end(), named)) return true;
  return std::any_of(message.attachments.begin(), message.attachments.end(), [&](const mail::MailAttachment& a) {
    return named(a.properties) || std::any_of(a.embedded.begin(), a.embedded.end(), uses_named_properties);
  });
}

}  // namespace pst::engine
