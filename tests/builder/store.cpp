/*
 * Turns a Store description into the nodes of a message store. Messages are written as soon as
 * they are added, while folders stay in memory as FolderState with their counts and table rows,
 * because a folder's properties and its parent's hierarchy row depend on everything added below
 * it. A folder must therefore be added before its messages and subfolders, and finish() comes
 * last, writing the folders, the store node and the name-to-ID map. build() runs that sequence
 * into memory; add_tree() does it for one branch.
 */
#include "pstb/store.h"

#include <algorithm>
#include <stdexcept>

namespace pstb {

namespace {

[[noreturn]] void misuse(const std::string& what) { throw std::invalid_argument("pstb: " + what); }

constexpr std::uint32_t kRootFolder = 0x122;
constexpr std::uint32_t kMessageStore = 0x21;
constexpr std::uint32_t kNameToIdMap = 0x61;
constexpr std::uint32_t kRecipientTable = 0x692;
constexpr std::uint32_t kAttachmentTable = 0x671;

// NID types fill the low five bits of a NID, the index the rest: 0x122 is index 9 with type 0x02.
constexpr std::uint8_t kNidFolder = 0x02;
constexpr std::uint8_t kNidSearchFolder = 0x03;
constexpr std::uint8_t kNidMessage = 0x04;
constexpr std::uint8_t kNidAttachment = 0x05;
constexpr std::uint8_t kNidAssocMessage = 0x08;
constexpr std::uint8_t kNidHierarchy = 0x0D;
constexpr std::uint8_t kNidContents = 0x0E;
constexpr std::uint8_t kNidAssocContents = 0x0F;
constexpr std::uint8_t kNidSearchContents = 0x10;

// Property IDs (MS-OXPROPS).
namespace id {
constexpr std::uint16_t kImportance = 0x0017;
constexpr std::uint16_t kMessageClass = 0x001A;
constexpr std::uint16_t kSubject = 0x0037;
constexpr std::uint16_t kClientSubmitTime = 0x0039;
constexpr std::uint16_t kSentRepresentingName = 0x0042;
constexpr std::uint16_t kSentRepresentingAddressType = 0x0064;
constexpr std::uint16_t kSentRepresentingEmail = 0x0065;
constexpr std::uint16_t kConversationTopic = 0x0070;
constexpr std::uint16_t kRecipientType = 0x0C15;
constexpr std::uint16_t kSenderName = 0x0C1A;
constexpr std::uint16_t kSenderAddressType = 0x0C1E;
constexpr std::uint16_t kSenderEmail = 0x0C1F;
constexpr std::uint16_t kDisplayBcc = 0x0E02;
constexpr std::uint16_t kDisplayCc = 0x0E03;
constexpr std::uint16_t kDisplayTo = 0x0E04;
constexpr std::uint16_t kDeliveryTime = 0x0E06;
constexpr std::uint16_t kMessageFlags = 0x0E07;
constexpr std::uint16_t kMessageSize = 0x0E08;
constexpr std::uint16_t kResponsibility = 0x0E0F;
constexpr std::uint16_t kMessageStatus = 0x0E17;
constexpr std::uint16_t kHasAttachments = 0x0E1B;
constexpr std::uint16_t kRtfInSync = 0x0E1F;
constexpr std::uint16_t kAttachSize = 0x0E20;
constexpr std::uint16_t kRecordKey = 0x0FF9;
constexpr std::uint16_t kObjectType = 0x0FFE;
constexpr std::uint16_t kBody = 0x1000;
constexpr std::uint16_t kRtfCompressed = 0x1009;
constexpr std::uint16_t kHtml = 0x1013;
constexpr std::uint16_t kInternetMessageId = 0x1035;
constexpr std::uint16_t kInternetReferences = 0x1039;
constexpr std::uint16_t kInReplyToId = 0x1042;
constexpr std::uint16_t kDisplayName = 0x3001;
constexpr std::uint16_t kAddressType = 0x3002;
constexpr std::uint16_t kEmailAddress = 0x3003;
constexpr std::uint16_t kCreationTime = 0x3007;
constexpr std::uint16_t kSearchKey = 0x300B;
constexpr std::uint16_t kValidFolderMask = 0x35DF;
constexpr std::uint16_t kIpmSubTreeEntryId = 0x35E0;
constexpr std::uint16_t kIpmWastebasketEntryId = 0x35E3;
constexpr std::uint16_t kFinderEntryId = 0x35E7;
constexpr std::uint16_t kContentCount = 0x3602;
constexpr std::uint16_t kContentUnreadCount = 0x3603;
constexpr std::uint16_t kSubfolders = 0x360A;
constexpr std::uint16_t kContainerClass = 0x3613;
constexpr std::uint16_t kAttachDataBinary = 0x3701;
constexpr std::uint16_t kAttachFilename = 0x3704;
constexpr std::uint16_t kAttachMethod = 0x3705;
constexpr std::uint16_t kAttachLongFilename = 0x3707;
constexpr std::uint16_t kRenderingPosition = 0x370B;
constexpr std::uint16_t kAttachMimeTag = 0x370E;
constexpr std::uint16_t kAttachContentId = 0x3712;
constexpr std::uint16_t kDisplayType = 0x3900;
constexpr std::uint16_t kSmtpAddress = 0x39FE;
constexpr std::uint16_t kInternetCodepage = 0x3FDE;
constexpr std::uint16_t kSenderSmtpAddress = 0x5D01;
constexpr std::uint16_t kSentRepresentingSmtpAddress = 0x5D02;
constexpr std::uint16_t kPstPassword = 0x67FF;
}  // namespace id

// The column sets of MS-PST's table templates (2.4.4.4.1, 2.4.4.5.1, 2.4.4.6.1,
// 2.4.4.5.2 and the attachment table of 2.4.6.1).
const std::vector<std::uint32_t> kHierarchyColumns = {0x0E300102, 0x0E330014, 0x0E340102, 0x0E380003, 0x3001001F,
                                                      0x36020003, 0x36030003, 0x360A000B, 0x3613001F, 0x66350003,
                                                      0x66360003, 0x67F20003, 0x67F30003};
const std::vector<std::uint32_t> kContentsColumns = {
    0x00170003, 0x001A001F, 0x00360003, 0x0037001F, 0x00390040, 0x0042001F, 0x0057000B,
    0x0058000B, 0x0070001F, 0x00710102, 0x0E03001F, 0x0E04001F, 0x0E060040, 0x0E070003,
    0x0E080003, 0x0E170003, 0x10970003, 0x30080040, 0x65C60003, 0x67F20003, 0x67F30003};
const std::vector<std::uint32_t> kAssocContentsColumns = {0x001A001F, 0x0037001F, 0x0E070003, 0x0E170003,
                                                          0x3001001F, 0x67F20003, 0x67F30003};
const std::vector<std::uint32_t> kRecipientColumns = {0x0C150003, 0x0E0F000B, 0x0FFE0003, 0x3001001F,
                                                      0x3002001F, 0x3003001F, 0x300B0102, 0x39000003,
                                                      0x39FE001F, 0x67F20003, 0x67F30003};
const std::vector<std::uint32_t> kAttachmentColumns = {0x0E200003, 0x3704001F, 0x37050003,
                                                       0x370B0003, 0x67F20003, 0x67F30003};

// The cells of a row from a property list: each column takes the property
// of its ID when the types agree.
void add_row_from(TableBuilder& table, const std::vector<std::uint32_t>& columns, std::uint32_t row_id,
                  const Props& props) {
  std::vector<Cell> cells;
  for (auto t : columns) {
    // A column tag holds the property ID in its high half and the type in its low half: 0x3001001F
    // asks for ID 0x3001 with type 0x001F. A property that is absent or has another type gives the
    // row no cell for that column, without an error.
    const Prop* p = props.find(static_cast<std::uint16_t>(t >> 16));
    if (p && p->type == static_cast<std::uint16_t>(t) && p->place != Place::Hnid) cells.push_back({t, p->value});
  }
  table.add_row(row_id, cells);
}

Bytes entry_id(const std::array<std::uint8_t, 16>& record_key, std::uint32_t nid) {
  Bytes e(4, 0);
  append(e, record_key);
  append_u32(e, nid);
  return e;
}

// Works on bytes and changes a to z alone, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string upper_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string strip_prefix(const std::string& subject) {
  // A subject may start with U+0001 and one prefix-length character (MS-OXCMSG).
  if (subject.size() >= 2 && subject[0] == '\x01') {
    // The length character may take several UTF-8 bytes, so continuation bytes (10xxxxxx) are
    // skipped too: length 5 is one byte and n stays 2, U+0080 is C2 80 and n becomes 3. Only the
    // marker and this character go; the prefix text they describe stays.
    std::size_t n = 2;
    while (n < subject.size() && (static_cast<unsigned char>(subject[n]) & 0xC0) == 0x80) ++n;
    return subject.substr(n);
  }
  return subject;
}

void address_props(Props& p, const Address& a, std::uint16_t name, std::uint16_t type, std::uint16_t email,
                   std::uint16_t smtp) {
  // Nothing is written only when both name and address are empty. With one of them present, the
  // name, type and address are all set, the missing one as empty text.
  if (a.name.empty() && a.address.empty()) return;
  p.text(name, a.name);
  p.text(type, a.type);
  p.text(email, a.address);
  if (!a.smtp.empty()) p.text(smtp, a.smtp);
}

// Counts value bytes alone, with no share for property IDs, heap or table overhead, so sizes built
// on it are estimates of content.
std::uint64_t value_bytes(const Props& p) {
  std::uint64_t n = 0;
  for (const auto& v : p.list()) n += v.value.size();
  return n;
}

// Drops come after the merge, so an ID found in both lists ends up absent. Callers run this last,
// after setting their own properties.
void finish_props(Props& p, const Props& extra, const std::vector<std::uint16_t>& drop) {
  p.merge(extra);
  for (auto d : drop) p.erase(d);
}

}  // namespace

// 11644473600 is the number of seconds from 1601 to 1970, so Unix time 0 gives 116444736000000000.
// Times before 1601 make the sum negative and wrap when cast.
std::uint64_t filetime_from_unix(std::int64_t seconds) {
  return static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL;
}

// Throws std::invalid_argument for an unknown path, so a misspelt folder in a test fails here and
// not later as NID 0.
std::uint32_t StoreMap::folder(const std::string& path) const {
  auto it = folders.find(path);
  if (it == folders.end()) misuse("no folder \"" + path + "\" in this store");
  return it->second;
}

std::uint32_t StoreMap::message(const std::string& path, std::size_t i) const {
  auto it = messages.find(path);
  if (it == messages.end() || i >= it->second.size())
    misuse("no message " + std::to_string(i) + " in \"" + path + "\"");
  return it->second[i];
}

// What is kept of a folder between add_folder() and finish(). The counters are separate from the
// tables because the parent's hierarchy row needs them even after this folder's tables have been
// written and released. Associated messages are not counted. Each table has its own SubnodeNids,
// as each becomes a node of its own.
struct StoreWriter::FolderState {
  std::uint32_t nid = 0;
  std::uint32_t parent = 0;
  std::string path;
  Folder spec;  // without its folders and messages
  std::vector<std::uint32_t> children;
  SubnodeNids contents_nids, assoc_nids;
  std::optional<TableBuilder> contents, assoc;
  std::int32_t messages = 0;
  std::int32_t unread = 0;
};

// Keeps references to the writer and the store, so both must outlive this object and the store
// must not be a temporary.
StoreWriter::StoreWriter(NdbWriter& writer, const Store& store)
    : writer_(writer), layout_(writer.layout().layout), store_(store) {
  // The two folder kinds start far apart because both derive their hierarchy table's NID from
  // their index: 0x8022 and 0x8023 would both claim 0x802D. The first ordinary folder gets 0x401
  // << 5 | 2 = 0x8022, the first search folder 0x80023.
  next_index_[kNidFolder] = 0x401;
  next_index_[kNidSearchFolder] = 0x4001;
  next_index_[kNidMessage] = 0x10001;
  next_index_[kNidAssocMessage] = 0x8001;

  Folder root{.container_class = ""};
  root.nid = kRootFolder;
  // The parent argument 0 is not looked up, since add_folder() makes the root its own parent.
  add_folder(0, root);
  const bool ost = store.layout == StoreLayout::OstMailbox;
  std::uint32_t top = kRootFolder;
  if (ost) map_.mailbox = top = add_folder(kRootFolder, Folder{.name = "Root - Mailbox", .container_class = ""});
  // Added without a path, so the subtree and the finder are reached through their StoreMap fields
  // and not through folder().
  map_.ipm_subtree =
      add_folder(top, Folder{.name = ost ? "IPM_SUBTREE" : "Top of Personal Folders", .container_class = ""});
  map_.finder = add_folder(top, Folder{.name = ost ? "Finder" : "Search Root", .container_class = ""});
}

StoreWriter::~StoreWriter() = default;

// The index goes above the five type bits, then advances: the first message NID is 0x10001 << 5 |
// 4 = 0x200024 and the next 0x200044. Embedded messages draw from the same counter as top-level
// ones.
std::uint32_t StoreWriter::new_nid(std::uint8_t type) {
  if (next_index_[type] == 0) next_index_[type] = 0x401;
  return next_index_[type]++ << 5 | type;
}

std::uint32_t StoreWriter::add_folder(std::uint32_t parent, const Folder& folder, const std::string& path) {
  auto state = std::make_unique<FolderState>();
  state->nid = folder.nid.value_or(0);
  // An explicit NID of 0 is treated like an unset one and gets a generated NID.
  if (!state->nid) state->nid = new_nid(folder.search ? kNidSearchFolder : kNidFolder);
  state->parent = parent;
  state->path = path;
  state->spec = folder;
  // The caller adds subfolders and messages separately, so their copies are dropped here and do
  // not stay in memory until finish().
  state->spec.folders.clear();
  state->spec.messages.clear();
  state->spec.associated.clear();
  if (state->nid == kRootFolder) {
    state->parent = kRootFolder;  // the root is its own parent in the NBT
  } else {
    auto it = folder_index_.find(parent);
    // The parent must already be known, because its list of children is extended here and later
    // becomes the rows of its hierarchy table, in order of adding.
    if (it == folder_index_.end()) misuse("parent folder not added first");
    folders_[it->second]->children.push_back(state->nid);
  }
  if (!path.empty()) map_.folders[path] = state->nid;
  // Saved first because state is moved into folders_ below. The index recorded is the size before
  // the push, which is the slot the folder takes.
  const std::uint32_t nid = state->nid;
  folder_index_[nid] = folders_.size();
  folders_.push_back(std::move(state));
  return nid;
}

// Builds the attachment's node and reports its content size through size, which the caller uses
// for the table row and the message size. For an embedded message it calls message_node(), which
// may come back here, so nesting goes as deep as the description does.
Node StoreWriter::attachment_node(const Attachment& a, std::uint32_t nid, std::uint64_t& size) {
  SubnodeNids nids;
  Props p;
  std::vector<Node> subnodes;
  if (!a.filename.empty()) {
    p.text(id::kAttachFilename, a.filename);
    p.text(id::kAttachLongFilename, a.filename);
    p.text(id::kDisplayName, a.filename);
  }
  p.i32(id::kAttachMethod, a.embedded ? 5 : a.object ? 6 : a.method);
  p.i32(id::kRenderingPosition, -1);
  if (a.object) {
    // Taken from the same allocator that build_pc() gets below, because the object's subnode and
    // those of the property context end up under one attachment node.
    const std::uint32_t object_nid = nids.take(a.object_nid_type);
    size = a.object->size();
    // A PtypObject value is 8 bytes: the NID of the subnode holding the content, then its size.
    // The content itself travels as that subnode, not in the property.
    Bytes object = le32(object_nid);
    append_u32(object, static_cast<std::uint32_t>(size));
    p.set(id::kAttachDataBinary, pt::kObject, object);
    Node storage;
    storage.nid = object_nid;
    storage.data = NodeData::of(*a.object);
    subnodes.push_back(std::move(storage));
  } else if (a.embedded) {
    const std::uint32_t inner = new_nid(kNidMessage);
    Props inner_props;
    Node message = message_node(*a.embedded, inner, inner_props);
    const Prop* inner_size = inner_props.find(id::kMessageSize);
    // Read back from the finished properties, where the inner message's extra or drop may have
    // replaced or removed it. A missing value or one that is not 4 bytes long counts as 0.
    size = inner_size && inner_size->value.size() == 4 ? get_u32(inner_size->value, 0) : 0;
    Bytes object = le32(inner);
    append_u32(object, static_cast<std::uint32_t>(size));
    p.set(id::kAttachDataBinary, pt::kObject, object);
    subnodes.push_back(std::move(message));
  } else {
    size = a.data.size();
    p.binary(id::kAttachDataBinary, a.data);
  }
  if (!a.mime.empty()) p.text(id::kAttachMimeTag, a.mime);
  if (!a.content_id.empty()) p.text(id::kAttachContentId, a.content_id);
  p.i32(id::kAttachSize, static_cast<std::int32_t>(size));
  finish_props(p, a.extra, a.drop);

  LtpNode pc = build_pc(layout_, p, nids, store_.pc);
  Node node = std::move(pc).as_node(nid);
  for (auto& s : subnodes) node.subnodes.push_back(std::move(s));
  for (const Node& s : a.subnodes) node.subnodes.push_back(s);
  return node;
}

// Builds the message's node without writing it, so that it serves both top-level and embedded
// messages. The finished properties are left in p: add_message() takes the contents row from them
// and attachment_node() the size. One SubnodeNids goes through the tables, the attachments and the
// property context, since their subnodes share this message.
Node StoreWriter::message_node(const Message& m, std::uint32_t nid, Props& p) {
  SubnodeNids nids;
  Node node;
  node.nid = nid;
  std::uint64_t size = 0;

  std::string to, cc, bcc;
  {
    // Built even when there are no recipients, so each message has this table, while the
    // attachment table appears only with attachments.
    TableBuilder table(layout_, kRecipientColumns, nids, table_shape(kRecipientTable));
    std::uint32_t row = 0;
    for (const auto& r : m.recipients) {
      Props cells;
      cells.i32(id::kRecipientType, r.type).boolean(id::kResponsibility, true).i32(id::kObjectType, 6);
      cells.text(id::kDisplayName, r.address.name).text(id::kAddressType, r.address.type);
      cells.text(id::kEmailAddress, r.address.address);
      // The key is type, colon and address in upper case: type "SMTP" with address "info" gives
      // "SMTP:INFO".
      cells.binary(id::kSearchKey, bytes_of(upper_ascii(r.address.type + ":" + r.address.address)));
      cells.i32(id::kDisplayType, 0);
      if (!r.address.smtp.empty()) cells.text(id::kSmtpAddress, r.address.smtp);
      add_row_from(table, kRecipientColumns, row++, cells);
      size += value_bytes(cells);
      // A type other than 2 or 3 counts as To. Names are joined in order, so "A" and "B" become
      // "A; B".
      std::string& list = r.type == 2 ? cc : r.type == 3 ? bcc : to;
      list += (list.empty() ? "" : "; ") + r.address.name;
    }
    node.subnodes.push_back(std::move(table).finish().as_node(kRecipientTable));
  }
  if (!m.attachments.empty()) {
    TableBuilder table(layout_, kAttachmentColumns, nids, table_shape(kAttachmentTable));
    for (const auto& a : m.attachments) {
      const std::uint32_t anid = nids.take(kNidAttachment);
      std::uint64_t asize = 0;
      Node attachment = attachment_node(a, anid, asize);
      // Adds the content size only; the attachment's names and other properties are not counted.
      size += asize;
      Props cells;
      // These cells come from the description, not from the attachment's finished properties, so
      // its extra and drop change the attachment node but not this row.
      cells.i32(id::kAttachSize, static_cast<std::int32_t>(asize)).text(id::kAttachFilename, a.filename);
      cells.i32(id::kAttachMethod, a.embedded ? 5 : a.object ? 6 : a.method).i32(id::kRenderingPosition, -1);
      // The row ID is the attachment's subnode NID, which is how a reader gets from the row to the
      // attachment. Recipient rows have no node and are simply numbered from 0.
      add_row_from(table, kAttachmentColumns, anid, cells);
      node.subnodes.push_back(std::move(attachment));
    }
    node.subnodes.push_back(std::move(table).finish().as_node(kAttachmentTable));
  }

  p = Props();
  p.text(id::kMessageClass, m.message_class);
  if (!m.subject.empty()) {
    p.text(id::kSubject, m.subject);
    p.text(id::kConversationTopic, strip_prefix(m.subject));
  }
  // Flags 0x01 with an attachment become 0x11. Without attachments the given flags are stored as
  // they are.
  p.i32(id::kMessageFlags, static_cast<std::int32_t>(m.flags | (m.attachments.empty() ? 0u : 0x10u)));
  p.i32(id::kMessageStatus, 0);
  p.boolean(id::kHasAttachments, !m.attachments.empty());
  if (m.importance) p.i32(id::kImportance, *m.importance);
  if (m.submit_time) p.time(id::kClientSubmitTime, m.submit_time);
  if (m.delivery_time) p.time(id::kDeliveryTime, m.delivery_time);
  if (m.creation_time) p.time(id::kCreationTime, m.creation_time);
  address_props(p, m.sender, id::kSenderName, id::kSenderAddressType, id::kSenderEmail, id::kSenderSmtpAddress);
  address_props(p, m.sent_representing.value_or(m.sender), id::kSentRepresentingName, id::kSentRepresentingAddressType,
                id::kSentRepresentingEmail, id::kSentRepresentingSmtpAddress);
  if (!to.empty()) p.text(id::kDisplayTo, to);
  if (!cc.empty()) p.text(id::kDisplayCc, cc);
  if (!bcc.empty()) p.text(id::kDisplayBcc, bcc);
  if (m.body) p.text(id::kBody, *m.body);
  if (m.html) p.binary(id::kHtml, *m.html);
  if (m.codepage) p.i32(id::kInternetCodepage, static_cast<std::int32_t>(*m.codepage));
  if (m.rtf) {
    p.binary(id::kRtfCompressed, *m.rtf);
    p.boolean(id::kRtfInSync, true);
  }
  if (!m.message_id.empty()) p.text(id::kInternetMessageId, m.message_id);
  if (!m.in_reply_to.empty()) p.text(id::kInReplyToId, m.in_reply_to);
  if (!m.references.empty()) p.text(id::kInternetReferences, m.references);
  // The extra 4 is the size property's own value: 60 bytes of recipients, 100 of attachments and
  // 200 of properties give 364. The total is capped at 0x7FFFFFFF to stay positive as a signed
  // value, and is fixed before extra and drop are applied.
  size += value_bytes(p) + 4;
  p.i32(id::kMessageSize, static_cast<std::int32_t>(std::min<std::uint64_t>(size, 0x7FFFFFFF)));
  finish_props(p, m.extra, m.drop);

  LtpNode pc = build_pc(layout_, p, nids, store_.pc);
  node.data = NodeData::of_blocks(std::move(pc.blocks));
  // Appended, not assigned, because node already holds the recipient table and perhaps
  // attachments.
  for (auto& s : pc.subnodes) node.subnodes.push_back(std::move(s));
  for (const Node& s : m.subnodes) node.subnodes.push_back(s);
  // Replaces only the data, after everything else is built. The subnodes stay, and p still gives
  // the message a normal row in its folder's table.
  if (m.raw_data) node.data = NodeData::of(*m.raw_data);
  return node;
}

void StoreWriter::write_node(Node node) {
  // The qualifier selects the free function, which this member would otherwise hide. It runs first
  // because add_node() needs the block IDs it returns.
  SubnodeRef ref = pstb::write_node(writer_, node);
  writer_.add_node(node.nid, ref.bid_data, ref.bid_sub, node.parent);
}

std::uint32_t StoreWriter::add_message(std::uint32_t folder, const Message& m, bool associated) {
  auto it = folder_index_.find(folder);
  if (it == folder_index_.end()) misuse("message for a folder not added");
  FolderState& f = *folders_[it->second];
  if (f.spec.search) misuse("a search folder holds no messages of its own");
  // value_or() evaluates its argument even when a NID is given, so a message with its own NID
  // still uses up one generated index. If the first message brings its own, the next gets 0x200044
  // and not 0x200024.
  const std::uint32_t nid = m.nid.value_or(new_nid(associated ? kNidAssocMessage : kNidMessage));
  Props props;
  Node node = message_node(m, nid, props);
  // Must be set before write_node(), which passes it on as the parent in the node's NBT entry.
  node.parent = folder;
  write_node(std::move(node));

  auto& table = associated ? f.assoc : f.contents;
  auto& nids = associated ? f.assoc_nids : f.contents_nids;
  // The table and add_row_from() must get the same column set, or cells would name columns the
  // table does not have.
  const auto& columns = associated ? kAssocContentsColumns : kContentsColumns;
  if (!table) table.emplace(layout_, columns, nids, table_shape(associated ? kNidAssocContents : kNidContents));
  // Uses the properties after extra and drop, so a replaced subject also shows in the folder's
  // table.
  add_row_from(*table, columns, nid, props);
  if (!associated) {
    ++f.messages;
    // Unread means bit 0x01 is clear in the message's flags field; a flags property replaced
    // through extra does not change the count.
    if (!(m.flags & 0x01)) ++f.unread;
    if (!f.path.empty()) map_.messages[f.path].push_back(nid);
  }
  return nid;
}

TableShape StoreWriter::table_shape(std::uint32_t table_nid) const {
  TableShape shape = store_.table;
  // Accepts a full NID or a bare type: 0x692 gives 0x12, 0x671 gives 0x11, and 0x0E stays 0x0E. A
  // search folder's contents table is type 0x10, so listing 0x0E does not reach it.
  const auto type = static_cast<std::uint8_t>(table_nid & 0x1F);
  const auto listed = [type](const std::vector<std::uint8_t>& types) {
    return std::find(types.begin(), types.end(), type) != types.end();
  };
  // The lists only switch an option on; one already set in the store's general table shape stays
  // on for every table.
  if (listed(store_.columns_in_cell_order)) shape.columns_in_cell_order = true;
  if (listed(store_.widened_cells)) {
    shape.widened_cells = true;
    shape.widened_fill = store_.widened_fill;
  }
  return shape;
}

// Used for the folder's own property context and again for its row in the parent's hierarchy
// table, which keeps the two in step. The counts must be final by then, so it is called only while
// finish() runs.
Props StoreWriter::folder_props(const FolderState& f) const {
  const Folder& s = f.spec;
  Props p;
  p.text(id::kDisplayName, s.name);
  // Rows added through extra_contents count too: 3 messages and 2 extra rows give 5. The unread
  // count leaves them out.
  p.i32(id::kContentCount, s.content_count.value_or(f.messages + static_cast<std::int32_t>(s.extra_contents.size())));
  p.i32(id::kContentUnreadCount, s.unread_count.value_or(f.unread));
  p.boolean(id::kSubfolders, s.has_subfolders.value_or(!f.children.empty() || !s.extra_children.empty()));
  if (!s.container_class.empty()) p.text(id::kContainerClass, s.container_class);
  finish_props(p, s.extra, s.drop);
  return p;
}

void StoreWriter::write_folder(FolderState& f) {
  const Folder& s = f.spec;
  // A folder's tables share its index and differ only in type: folder 0x8022 has base 0x8020 and
  // tables 0x802D, 0x802E and 0x802F.
  const std::uint32_t base = f.nid & ~0x1Fu;
  {
    SubnodeNids nids;
    // parent_link changes the NBT entry alone; the folder is still listed in the hierarchy table
    // of the parent it was added to.
    write_node(build_pc(layout_, folder_props(f), nids, store_.pc).as_node(f.nid, s.parent_link.value_or(f.parent)));
  }
  if (!s.no_hierarchy_table) {
    SubnodeNids nids;
    TableBuilder table(layout_, kHierarchyColumns, nids, table_shape(kNidHierarchy));
    for (std::uint32_t child : f.children) {
      const FolderState& c = *folders_[folder_index_.at(child)];
      Props cells = folder_props(c);
      // Applied to the row's copy only, so the child's own property context keeps its real name.
      if (c.spec.listed_name) cells.text(id::kDisplayName, *c.spec.listed_name);
      if (c.spec.listed_without_name) cells.erase(id::kDisplayName);
      add_row_from(table, kHierarchyColumns, child, cells);
    }
    for (std::uint32_t extra : s.extra_children) table.add_row(extra, {});
    write_node(std::move(table).finish().as_node(base | kNidHierarchy));
  }
  // A search folder gets an empty contents table of its own type and no associated contents table,
  // so the steps below are skipped.
  if (s.search) {
    SubnodeNids nids;
    TableBuilder table(layout_, kContentsColumns, nids, table_shape(kNidSearchContents));
    write_node(std::move(table).finish().as_node(base | kNidSearchContents));
    return;
  }
  if (!s.no_contents_table) {
    // The table exists only once a message was added, so an empty folder gets one without rows
    // here. With no_contents_table the message nodes remain in the file, but no row lists them.
    if (!f.contents) f.contents.emplace(layout_, kContentsColumns, f.contents_nids, table_shape(kNidContents));
    for (std::uint32_t extra : s.extra_contents) f.contents->add_row(extra, {});
    write_node(std::move(*f.contents).finish().as_node(base | kNidContents));
  }
  if (!f.assoc) f.assoc.emplace(layout_, kAssocContentsColumns, f.assoc_nids, table_shape(kNidAssocContents));
  write_node(std::move(*f.assoc).finish().as_node(base | kNidAssocContents));
  // Releases the rows before the next folder is written, so memory use falls as finish() proceeds.
  f.contents.reset();
  f.assoc.reset();
}

void StoreWriter::write_store_nodes() {
  SubnodeNids nids;
  Props p;
  p.binary(id::kRecordKey, Bytes(store_.record_key.begin(), store_.record_key.end()));
  p.text(id::kDisplayName, store_.name);
  p.i32(id::kValidFolderMask, 0x89);  // IPM subtree, wastebasket and finder are valid
  // Needs the wastebasket NID, which finish() makes sure is set before calling this.
  if (store_.entry_ids) {
    p.binary(id::kIpmSubTreeEntryId, entry_id(store_.record_key, map_.ipm_subtree));
    p.binary(id::kIpmWastebasketEntryId, entry_id(store_.record_key, map_.wastebasket));
    p.binary(id::kFinderEntryId, entry_id(store_.record_key, map_.finder));
  }
  // A CRC given directly wins over a password. With neither, the property is not written.
  if (store_.password_crc)
    p.i32(id::kPstPassword, static_cast<std::int32_t>(*store_.password_crc));
  else if (store_.password)
    p.i32(id::kPstPassword, static_cast<std::int32_t>(pst_crc(password_bytes(*store_.password))));
  finish_props(p, store_.extra, store_.drop);
  write_node(build_pc(layout_, p, nids, store_.pc).as_node(kMessageStore));

  // The name-to-ID map (MS-PST 2.4.7) with one named property,
  // PidLidReminderDelta (PSETID_Common 0x8501) as 0x8000: readers refuse a map
  // whose GUID or entry stream is empty. NAMEID: dwPropertyID u32,
  // (wGuid << 1 | N) u16 with wGuid 3 = the first GUID of the stream,
  // wPropIdx u16; its bucket is 0x1000 + (dwPropertyID XOR (wGuid << 1 | N)) mod 251.
  const Bytes psetid_common = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  const std::uint32_t dispid = 0x8501;
  // GUID number 3 shifted left with the low bit clear gives 6; the clear bit marks a numeric name,
  // not a string.
  const std::uint16_t guid = 3 << 1;
  Bytes entry = le32(dispid);
  append_u16(entry, guid);
  // Index 0 maps the name to property 0x8000.
  append_u16(entry, 0);
  Props names;
  // The bucket count 251 must match the modulus used below. The string stream (0x0004) is empty
  // because the only name is numeric.
  names.i32(0x0001, 251).binary(0x0002, psetid_common).binary(0x0003, entry).binary(0x0004, {});
  // 0x8501 XOR 6 is 0x8507, or 34055, which leaves 170 modulo 251, so the entry lands in bucket
  // 0x10AA.
  names.binary(static_cast<std::uint16_t>(0x1000 + (dispid ^ guid) % 251), entry);
  // Replaces the default map as a whole; nothing is merged.
  if (store_.name_to_id_map) names = *store_.name_to_id_map;
  write_node(build_pc(layout_, names, nids, store_.pc).as_node(kNameToIdMap));
}

// Call once, after the last folder and message.
void StoreWriter::finish() {
  // Comes before the loop because add_folder() grows folders_, which would invalidate the
  // iteration, and because the subtree's hierarchy table must include this folder.
  if (!map_.wastebasket) map_.wastebasket = add_folder(map_.ipm_subtree, Folder{.name = "Deleted Items"});
  for (auto& f : folders_) write_folder(*f);
  write_store_nodes();
}

// The folder goes in first, since its messages and subfolders look it up by NID. Siblings with the
// same name share a path: the map's folders entry keeps the later NID, while its messages entry
// gathers those of both.
std::uint32_t add_tree(StoreWriter& writer, std::uint32_t parent, const Folder& folder, const std::string& path) {
  const std::uint32_t nid = writer.add_folder(parent, folder, path);
  for (const auto& m : folder.messages) writer.add_message(nid, m);
  for (const auto& m : folder.associated) writer.add_message(nid, m, true);
  for (const auto& c : folder.folders) add_tree(writer, nid, c, path + "/" + c.name);
  return nid;
}

void use_ost_layout(Store& store) {
  store.file.client = Client::Ost;
  store.layout = StoreLayout::OstMailbox;
  store.entry_ids = false;
}

BuiltStore build(const Store& store, Layout layout) {
  MemorySink sink;
  NdbWriter writer(layout, writer_options(store.file), sink);
  reserve_raw_bids(writer, store.file);

  StoreWriter stores(writer, store);
  const std::uint32_t ipm = stores.map().ipm_subtree;
  // Added first to be the first row under the subtree. Recording its NID also stops finish() from
  // adding a second "Deleted Items".
  stores.set_wastebasket(add_tree(stores, ipm, store.deleted_items, store.deleted_items.name));
  for (const auto& f : store.folders) add_tree(stores, ipm, f, f.name);
  // The subtree has no path, so these messages do not appear in the map.
  for (const auto& m : store.top_messages) stores.add_message(ipm, m);
  // Search folders carry the finder's name in their path, which keeps one called "Inbox" apart
  // from the subtree's "Inbox". Folders beside the subtree get "(root)/" for the same reason.
  const std::string finder = store.layout == StoreLayout::OstMailbox ? "Finder/" : "Search Root/";
  for (const auto& f : store.search_folders) add_tree(stores, stores.map().finder, f, finder + f.name);
  const std::uint32_t beside = store.layout == StoreLayout::OstMailbox ? stores.map().mailbox : stores.map().root;
  for (const auto& f : store.root_folders) add_tree(stores, beside, f, "(root)/" + f.name);
  // Must precede writer.finish(), since it still adds nodes.
  stores.finish();

  write_spec_nodes(writer, store.file);

  BuiltStore out;
  out.map = writer.finish();
  // The bytes are taken only after writer.finish(), as anything that call writes to the sink would
  // otherwise be lost.
  out.bytes = std::move(sink.bytes);
  out.layout = layout;
  out.store = stores.map();
  return out;
}

}  // namespace pstb
