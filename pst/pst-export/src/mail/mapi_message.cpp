/*
 * Copies one message out of an open store into a MailMessage: its properties, its recipient rows,
 * its attachments and, by recursion, the messages attached to it. read_mapi_message finds the
 * node, lets a Reader walk it and its subnodes, and then makes two passes over the finished tree:
 * the first gathers the named properties in use, the second gives that one set to each message in
 * the tree. read_store_names builds the NameMap such a call takes. An outer message with an
 * unreadable node ends in an error, while an attached message that cannot be read is left out and
 * its attachment kept.
 */
#include "pst/export/mail/mapi_message.h"

#include <variant>

#include "pst/format/ltp/table_context.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/ndb/subnode.h"
#include "pst/format/text.h"
#include "pst/reader/logical.h"

namespace pst::mail {
namespace {

tl::unexpected<MessageError> unreadable(std::uint32_t nid, std::string text) {
  return tl::unexpected(MessageError(MessageError::Unreadable{std::move(text), nid}));
}

// One table row as properties, without the table's own bookkeeping columns.
logical::Properties row_properties(const logical::Table& table, const LogicalRow& row) {
  logical::Properties out;
  PropertyBag bag(out);
  // A row with fewer cells than the table has columns ends the loop early.
  for (std::size_t i = 0; i < table.columns.size() && i < row.cells.size(); ++i) {
    // A column tag holds the property id in its high 16 bits and the type in its low ones:
    // 0x0037001F is id 0x0037 of type 0x001F.
    const auto id = static_cast<std::uint16_t>(table.columns[i] >> 16);
    if (!row.cells[i] || id == kTagLtpRowId >> 16 || id == kTagLtpRowVer >> 16) continue;
    const auto cell = *row.cells[i];
    bag.set(id, static_cast<std::uint16_t>(table.columns[i] & 0xFFFF), {cell.begin(), cell.end()});
  }
  return out;
}

// A stored subject may start with U+0001 and the length of its prefix, a
// mark of the store's own that a message file does not carry.
void drop_subject_marker(logical::Properties& props) {
  for (LogicalProperty& p : props.properties) {
    if (p.prop_id != tag::kSubject) continue;
    // In UTF-16 the mark and the length take two bytes each, so 01 00 05 00 52 00 becomes 52 00. A
    // value without the mark, or too short for both, stays as it is.
    if (p.prop_type == kPtypString && p.value.size() >= 4 && p.value[0] == 1 && p.value[1] == 0) {
      p.value.erase(p.value.begin(), p.value.begin() + 4);
    } else if (p.prop_type == kPtypString8 && p.value.size() >= 2 && p.value[0] == 1) {
      p.value.erase(p.value.begin(), p.value.begin() + 2);
    }
  }
}

// Ids from 0x8000 up have a meaning only through the store's name map, so lower ones need no
// entry. An id the map lacks is passed over.
void collect_names(const logical::Properties& props, const NameMap& names, NameMap& used) {
  for (const LogicalProperty& p : props.properties) {
    if (p.prop_id < 0x8000) continue;
    if (auto at = names.find(p.prop_id); at != names.end()) used.insert(*at);
  }
}

// Reads one message and what hangs from it. nid_ stays that of the outermost message at every
// depth, so an error names the node the caller asked for. The store is held by reference and must
// outlive the Reader.
class Reader {
 public:
  Reader(const OpenStore& store, std::uint32_t nid, std::size_t max_depth)
      : store_(store), nid_(nid), max_depth_(max_depth) {}

  // depth is 0 for the message asked for and grows by one with each message inside another;
  // embedded compares it with max_depth_ before it calls back here.
  MessageResult<MailMessage> message(std::uint64_t bid_data, std::uint64_t bid_sub, std::size_t depth) {
    MailMessage out;
    auto node = read_logical_node(store_.file, bid_data, bid_sub, store_.options);
    if (!node) return unreadable(nid_, node.error().to_string());
    auto* props = std::get_if<logical::Properties>(&*node);
    if (!props) return unreadable(nid_, "cannot copy: the message is not a property context");
    out.properties = std::move(*props);
    drop_subject_marker(out.properties);

    SubnodeMap subnodes;
    // A bid of 0 stands for no subnodes: the map stays empty, and the message comes out without
    // recipients or attachments.
    if (bid_sub != 0) {
      auto map = read_subnode_tree(store_.file, bid_sub);
      if (!map) return unreadable(nid_, map.error().to_string());
      subnodes = std::move(*map);
    }
    // No recipient table means no recipients, which is not an error; a table that is there but
    // cannot be read is one.
    if (const SubnodeEntry* table = subnodes.find(kNidRecipientTable)) {
      auto recipients = read_logical_node(store_.file, table->bid_data, table->bid_sub, store_.options);
      if (!recipients) return unreadable(nid_, recipients.error().to_string());
      if (auto* rows = std::get_if<logical::Table>(&*recipients)) {
        for (const LogicalRow& row : rows->rows) out.recipients.push_back(row_properties(*rows, row));
      }
    }
    // Attachments are recognised by the type bits of their subnode's nid, and come out in the
    // order of the subnode map.
    for (const SubnodeEntry& sub : subnodes) {
      if (nid_type(sub.nid) != kNidTypeAttachment) continue;
      auto attachment = read_logical_node(store_.file, sub.bid_data, sub.bid_sub, store_.options);
      if (!attachment) return unreadable(nid_, attachment.error().to_string());
      auto* attach_props = std::get_if<logical::Properties>(&*attachment);
      if (!attach_props) continue;
      MailAttachment imported{.properties = std::move(*attach_props), .embedded = {}, .object = {}};
      auto& list = imported.properties.properties;
      // The same property id holds either the attachment's plain bytes or, with the type
      // PtypObject, a reference to a subnode with a message or an object in it. Only the second
      // kind is followed.
      const auto object = std::find_if(list.begin(), list.end(), [](const LogicalProperty& p) {
        return p.prop_id == tag::kAttachDataBinary && p.prop_type == kPtypObject;
      });
      if (object != list.end()) {
        // An OLE object that cannot be read fails the whole message; an attached message that
        // cannot be read, or lies too deep, only leaves embedded empty.
        if (i32_of(imported.properties, tag::kAttachMethod) == kAttachOle) {
          auto data = ole_object(sub, *object);
          if (!data) return unreadable(nid_, data.error());
          imported.object = std::move(*data);
        } else if (auto inner = embedded(sub, *object, depth)) {
          imported.embedded.push_back(std::move(*inner));
        }
        // The erase comes last because both calls above read *object, which it invalidates. The
        // reference goes even when no inner message could be read.
        list.erase(object);  // the attached message or object is written as a storage of its own
      }
      out.attachments.push_back(std::move(imported));
    }
    return out;
  }

 private:
  static constexpr std::int32_t kAttachOle = 6;

  // The bytes of the OLE object an attachment's PidTagAttachDataObject names.
  tl::expected<std::vector<std::uint8_t>, std::string> ole_object(const SubnodeEntry& attachment,
                                                                  const LogicalProperty& object) {
    // The first four bytes are the nid of the subnode, low byte first: 25 80 00 00 gives 0x8025.
    const std::uint32_t named = object.value.size() < 4
                                    ? 0
                                    : static_cast<std::uint32_t>(object.value[0]) | object.value[1] << 8 |
                                          object.value[2] << 16 | static_cast<std::uint32_t>(object.value[3]) << 24;
    // Built ahead because two checks below return it: the attachment has no subnodes at all, or
    // none with this nid.
    std::string missing = "cannot copy: the OLE object of attachment 0x" + text::cat(text::Hex{attachment.nid}) +
                          " names subnode 0x" + text::cat(text::Hex{named}) + ", which it does not have";
    if (attachment.bid_sub == 0) return tl::unexpected(std::move(missing));
    auto map = read_subnode_tree(store_.file, attachment.bid_sub);
    if (!map) return tl::unexpected(map.error().to_string());
    if (!map->find(named)) return tl::unexpected(std::move(missing));
    auto data = read_subnode_value(*map, store_.file, named);
    if (!data) return tl::unexpected(data.error().to_string());
    return std::move(*data);
  }

  // Turns every failure into nullopt, so a damaged attached message does not cost the outer one.
  // The depth limit also ends the recursion: with a max_depth_ of 1 the messages attached directly
  // are read and those inside them are not, and with 0 none are.
  std::optional<MailMessage> embedded(const SubnodeEntry& attachment, const LogicalProperty& object,
                                      std::size_t depth) {
    if (object.value.size() < 4 || attachment.bid_sub == 0 || depth + 1 > max_depth_) return std::nullopt;
    const std::uint32_t inner = static_cast<std::uint32_t>(object.value[0]) | object.value[1] << 8 |
                                object.value[2] << 16 | static_cast<std::uint32_t>(object.value[3]) << 24;
    auto map = read_subnode_tree(store_.file, attachment.bid_sub);
    if (!map) return std::nullopt;
    const SubnodeEntry* entry = map->find(inner);
    if (!entry) return std::nullopt;
    // this-> is needed because the variable being declared already hides the method of the same
    // name.
    auto message = this->message(entry->bid_data, entry->bid_sub, depth + 1);
    if (!message) return std::nullopt;
    return std::move(*message);
  }

  const OpenStore& store_;
  std::uint32_t nid_;
  std::size_t max_depth_;
};

void give_names(MailMessage& message, const NameMap& names, NameMap& used) {
  collect_names(message.properties, names, used);
  for (const auto& r : message.recipients) collect_names(r, names, used);
  for (auto& a : message.attachments) {
    collect_names(a.properties, names, used);
    for (auto& inner : a.embedded) give_names(inner, names, used);
  }
}

// Each message gets the set of the whole tree, so an inner one may list names that only another
// message uses.
void set_names(MailMessage& message, const NameMap& used) {
  message.names = used;
  for (auto& a : message.attachments) {
    for (auto& inner : a.embedded) set_names(inner, used);
  }
}

}  // namespace

// Each failure here gives an empty map, so a store without readable names can still have its
// messages copied, only with no names attached.
NameMap read_store_names(const OpenStore& store) {
  const std::optional<NodeEntry> entry = store.file.nodes().find(kNidNameToIdMap);
  if (!entry) return {};
  auto node = read_logical_node(store.file, entry->bid_data, entry->bid_sub, store.options);
  if (!node) return {};
  const auto* props = std::get_if<logical::Properties>(&*node);
  if (!props) return {};
  const auto stream = [props](std::uint16_t id) { return binary_of(*props, id).value_or(std::vector<std::uint8_t>{}); };
  return parse_name_map(stream(0x0002), stream(0x0003), stream(0x0004));
}

MessageResult<MailMessage> read_mapi_message(const OpenStore& store, std::uint32_t nid, const NameMap& names,
                                             std::size_t max_depth) {
  // A nid of another type is not even looked up, and is reported in the same way as one the store
  // does not have.
  const std::optional<NodeEntry> entry =
      nid_type(nid) == kNidTypeNormalMessage ? store.file.nodes().find(nid) : std::nullopt;
  if (!entry) return tl::unexpected(MessageError(MessageError::NoMessage{nid}));
  auto message = Reader(store, nid, max_depth).message(entry->bid_data, entry->bid_sub, 0);
  if (!message) return message;
  NameMap used;
  // The gathering must be complete before set_names copies the set into the tree.
  give_names(*message, names, used);
  set_names(*message, used);
  return message;
}

}  // namespace pst::mail
