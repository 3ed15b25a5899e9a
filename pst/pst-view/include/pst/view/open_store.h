// An opened file as the viewer keeps it. The viewer builds it when a file
// is opened and drops it (closing the file) when another is opened or the
// viewer is closed; the folder listing and the message export read it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "pst/format/ndb/open_options.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/view/listing.h"

namespace pst {

// One folder as the viewer keeps and sends it; fields in the order of the
// page's keys.
struct ViewFolder {
  std::uint32_t nid = 0;
  std::string name;
  std::uint64_t count = 0;   // PidTagContentCount
  std::uint64_t unread = 0;  // PidTagContentUnreadCount
  bool search = false;       // NID type 3: a search folder
  std::vector<ViewFolder> folders;
};

// Invariants: the keys of `folder_map` are exactly the NIDs of `folders` at
// every depth (the top of the personal folders is not among them), and every
// key of `listing_cache` is a key of `folder_map`.
struct OpenStore {
  PstFile file;
  std::uint64_t size = 0;  // the file's length when it was opened
  OpenOptions options;     // every later read uses the limits of the open
  std::string store_name;
  std::uint32_t wastebasket = 0;  // 0 for an OST without store entry IDs
  std::vector<ViewFolder> folders;
  std::unordered_map<std::uint32_t, bool> folder_map;  // folder NID -> search folder
  // Folder NID -> its complete sorted rows. Filled by `list_folder_messages`
  // only, never refreshed while the store lives.
  std::unordered_map<std::uint32_t, std::vector<MessageRow>> listing_cache;
  // Folder NID -> the message NIDs of its contents table as the open read
  // them; the first listing of the folder takes them in place of reading
  // the table again. A folder without an entry has its table read.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> contents;
  // Folder NID -> the rows of `listing_cache` whose message's subnode tree
  // has not been read yet (message NID -> the tree's BID), and how many
  // leading rows are known to be final. A listing reads the trees of the
  // rows it hands out (and of every row a query matches) before it answers:
  // a message whose tree is damaged cannot be opened, so its row is damaged.
  struct Unchecked {
    std::unordered_map<std::uint32_t, std::uint64_t> trees;
    std::size_t settled = 0;
  };
  std::unordered_map<std::uint32_t, Unchecked> unchecked;
};

}  // namespace pst
