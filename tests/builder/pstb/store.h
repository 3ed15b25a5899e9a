// A whole message store (MS-PST 2.4): the store node 0x21, the name-to-ID map
// 0x61, the root folder 0x122 and the folders under it, each with its property
// context, hierarchy table (NID type 0x0D), contents table (0x0E) and
// associated contents table (0x0F); messages (0x04, 0x08) with recipient
// table 0x692, attachment table 0x671 and attachments (0x05) by value or as
// embedded messages.
//
// PST layout:  root 0x122 -> "Top of Personal Folders" (IPM subtree) -> folders,
//                            "Search Root" (finder) -> search folders
// OST layout:  root 0x122 -> "Root - Mailbox" -> "IPM_SUBTREE" -> folders,
//                                                "Finder" -> search folders
//
// Entry IDs (24 bytes): 4 flag bytes 0, the store's 16-byte record key, NID u32.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pstb/ltp.h"

namespace pstb {

// A FILETIME: 100 ns since 1601-01-01 UTC.
std::uint64_t filetime_from_unix(std::int64_t seconds);

struct Address {
  std::string name;
  std::string address;        // PidTagEmailAddress: an SMTP address, or an X.500 DN for "EX"
  std::string type = "SMTP";  // PidTagAddressType
  std::string smtp;           // PidTagSmtpAddress; empty leaves it out
};

struct Message;

struct Recipient {
  Address address;
  std::int32_t type = 1;  // PidTagRecipientType: 1 To, 2 Cc, 3 Bcc
};

struct Attachment {
  std::string filename;                     // PidTagAttachLongFilename, PidTagAttachFilename, PidTagDisplayName
  Bytes data;                               // PidTagAttachDataBinary
  std::string mime;                         // PidTagAttachMimeTag; empty leaves it out
  std::string content_id;                   // PidTagAttachContentId
  std::int32_t method = 1;                  // PidTagAttachMethod; 5 with `embedded`, 6 with `object`
  std::shared_ptr<const Message> embedded;  // an embedded message (PidTagAttachDataObject)
  // An OLE object (method 6): its storage's bytes in a subnode of NID type
  // `object_nid_type`, which PidTagAttachDataObject (PtypObject) names.
  std::optional<Bytes> object;
  std::uint8_t object_nid_type = 0x1F;
  std::vector<Node> subnodes;  // more subnodes of the attachment node, as given
  Props extra;                 // set last: replaces or adds properties
  std::vector<std::uint16_t> drop;
};

struct Message {
  std::string message_class = "IPM.Note";
  std::string subject;                       // PidTagSubject, as given (a U+0001 prefix marker included)
  Address sender;                            // PidTagSender*; left out when the name is empty
  std::optional<Address> sent_representing;  // PidTagSentRepresenting*; the sender when absent
  std::uint64_t submit_time = 0;             // PidTagClientSubmitTime; 0 leaves it out
  std::uint64_t delivery_time = 0;           // PidTagMessageDeliveryTime
  std::uint64_t creation_time = 0;           // PidTagCreationTime
  std::uint32_t flags = 0x01;                // PidTagMessageFlags (read); 0x10 is added with attachments
  std::optional<std::int32_t> importance = 1;
  std::optional<std::string> body;        // PidTagBody
  std::optional<Bytes> html;              // PidTagHtml, PT_BINARY, in the code page below
  std::optional<std::uint32_t> codepage;  // PidTagInternetCodepage
  std::optional<Bytes> rtf;               // PidTagRtfCompressed, stored as given
  std::string message_id;                 // PidTagInternetMessageId
  std::string in_reply_to;                // PidTagInReplyToId
  std::string references;                 // PidTagInternetReferences
  std::vector<Recipient> recipients;
  std::vector<Attachment> attachments;
  std::vector<Node> subnodes;       // more subnodes of the message node, as given (any NID type)
  Props extra;                      // set last: replaces or adds properties
  std::vector<std::uint16_t> drop;  // properties left out
  std::optional<std::uint32_t> nid;
  std::optional<Bytes> raw_data;  // the node's data replaced by these bytes (a damaged message)
};

struct Folder {
  std::string name;
  std::string container_class = "IPF.Note";  // empty leaves it out
  bool search = false;                       // a search folder (NID type 3)
  std::vector<Folder> folders;
  std::vector<Message> messages;
  std::vector<Message> associated;
  Props extra;
  std::vector<std::uint16_t> drop;
  std::optional<std::uint32_t> nid;

  // Faults a test may want, each left sound when unset.
  std::optional<std::int32_t> content_count;  // PidTagContentCount instead of the real count
  std::optional<std::int32_t> unread_count;   // PidTagContentUnreadCount
  std::optional<bool> has_subfolders;         // PidTagSubfolders
  std::optional<std::string> listed_name;     // the name in the parent's hierarchy table
  bool listed_without_name = false;           // the parent's row has no name cell
  std::optional<std::uint32_t> parent_link;   // the NBT's nidParent
  bool no_hierarchy_table = false;
  bool no_contents_table = false;
  std::vector<std::uint32_t> extra_children;  // more hierarchy rows, naming any NID
  std::vector<std::uint32_t> extra_contents;  // more contents rows, naming any NID
};

enum class StoreLayout { Pst, OstMailbox };

struct Store {
  std::string name = "Personal Folders";
  std::array<std::uint8_t, 16> record_key = {0x51, 0x75, 0x65, 0x6C, 0x6C, 0x62, 0x6F, 0x78,
                                             0x20, 0x66, 0x69, 0x78, 0x74, 0x75, 0x72, 0x65};
  std::optional<std::string> password;        // PidTagPstPassword = CRC of its password_bytes
  std::optional<std::uint32_t> password_crc;  // or this value as stored
  StoreLayout layout = StoreLayout::Pst;
  bool entry_ids = true;                          // false: no IPM subtree, wastebasket or finder entry IDs
  Folder deleted_items{.name = "Deleted Items"};  // the wastebasket, first under the IPM subtree
  std::vector<Folder> folders;                    // under the IPM subtree
  std::vector<Folder> search_folders;             // under the finder
  // Beside the IPM subtree, outside it: under the root folder (an OST's
  // "Root - Mailbox"), as Outlook keeps its views and free/busy data.
  std::vector<Folder> root_folders;
  std::vector<Message> top_messages;    // in the IPM subtree itself
  std::optional<Props> name_to_id_map;  // replaces the one-entry map (node 0x61)
  Props extra;                          // store properties set last
  std::vector<std::uint16_t> drop;
  PcShape pc;        // heap and BTH shape of every property context
  TableShape table;  // heap, row index and Row Matrix of every table
  // Tables, by NID type (0x0D hierarchy, 0x0E contents, 0x0F associated
  // contents, 0x11 attachments, 0x12 recipients), whose descriptors are
  // written in cell order (TableShape::columns_in_cell_order).
  std::vector<std::uint8_t> columns_in_cell_order;
  // Tables, by NID type as above, whose 4-byte integer columns have 8-byte
  // cells (TableShape::widened_cells), the extra bytes holding widened_fill.
  std::vector<std::uint8_t> widened_cells;
  std::uint8_t widened_fill = 0;
  FileSpec file;  // client, crypt, compression, raw nodes and blocks, shapes
};

// NIDs of what a store build made, for tests to aim at.
struct StoreMap {
  std::uint32_t root = 0x122;
  std::uint32_t ipm_subtree = 0;
  std::uint32_t wastebasket = 0;
  std::uint32_t finder = 0;
  std::uint32_t mailbox = 0;                                   // OST layout: "Root - Mailbox"
  std::map<std::string, std::uint32_t> folders;                // "Inbox", "Inbox/Sub": below the IPM subtree or finder
  std::map<std::string, std::vector<std::uint32_t>> messages;  // by folder path, in spec order

  std::uint32_t folder(const std::string& path) const;  // throws when absent
  std::uint32_t message(const std::string& path, std::size_t i = 0) const;
};

struct BuiltStore : BuiltFile {
  StoreMap store;
};

// Writes a store into a writer one folder and one message at a time, so a
// benchmark file never holds its messages in memory.
class StoreWriter {
 public:
  // Writes nothing yet; `store` gives the store's properties and layout (its
  // folders are added by the caller through add_folder).
  StoreWriter(NdbWriter& writer, const Store& store);
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  const StoreMap& map() const { return map_; }
  // The folder itself, recorded in the map under `path` when one is given;
  // its `folders` and `messages` are not looked at.
  std::uint32_t add_folder(std::uint32_t parent, const Folder& folder, const std::string& path = {});
  // Writes the message node at once; the folder keeps only its table row.
  std::uint32_t add_message(std::uint32_t folder, const Message& message, bool associated = false);
  void set_wastebasket(std::uint32_t nid) { map_.wastebasket = nid; }

  // Writes the folders with their tables, the store node and the fixed nodes.
  void finish();

 private:
  struct FolderState;
  std::uint32_t new_nid(std::uint8_t type);
  Node message_node(const Message& message, std::uint32_t nid, Props& props);
  Node attachment_node(const Attachment& attachment, std::uint32_t nid, std::uint64_t& size);
  Props folder_props(const FolderState& folder) const;
  TableShape table_shape(std::uint32_t table_nid) const;
  void write_folder(FolderState& folder);
  void write_node(Node node);
  void write_store_nodes();

  NdbWriter& writer_;
  Layout layout_;
  const Store& store_;
  StoreMap map_;
  std::vector<std::unique_ptr<FolderState>> folders_;
  std::map<std::uint32_t, std::size_t> folder_index_;
  std::uint32_t next_index_[32] = {};
};

BuiltStore build(const Store& store, Layout layout);

// Makes `store` an offline folder file: client "SO", the mailbox layout and
// no entry IDs of the IPM subtree, wastebasket or finder.
void use_ost_layout(Store& store);

// Adds a folder and everything under it (folders, messages) below parent,
// recorded under path; returns the folder's NID.
std::uint32_t add_tree(StoreWriter& writer, std::uint32_t parent, const Folder& folder, const std::string& path);

}  // namespace pstb
