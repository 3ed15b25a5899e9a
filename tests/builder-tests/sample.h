// The store every cross-check reads, and the variants it is built in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pstb/rtf.h"
#include "pstb/store.h"

namespace pstb::testing {

// Every byte value at every position modulo 256, so that no entry of an
// encoding table (nor of the cyclic key's steps) can be wrong unseen.
inline std::string all_bytes() {
  std::string b;
  for (int r = 0; r < 40; ++r)
    for (int v = 0; v < 256; ++v) b.push_back(static_cast<char>(v ^ r));
  return b;
}

inline constexpr std::string_view kRichText = "{\\rtf1\\ansi Hello rich}";
inline constexpr std::string_view kHtmlText = "<p>Caf\xE9</p>";  // windows-1252

inline Message note(const std::string& subject, const std::string& body, std::int64_t when) {
  Message m;
  m.subject = subject;
  m.body = body;
  m.sender = {.name = "Alice Example", .address = "alice@example.com"};
  m.recipients = {{.address = {.name = "Bob Example", .address = "bob@example.com"}},
                  {.address = {.name = "Carol Example", .address = "carol@example.com"}, .type = 2}};
  m.delivery_time = filetime_from_unix(when);
  m.submit_time = m.delivery_time;
  return m;
}

inline Store sample_store() {
  Store s;
  s.name = "Cross check";
  Folder inbox{.name = "Inbox"};
  for (int i = 1; i <= 3; ++i)
    inbox.messages.push_back(
        note("Hello " + std::to_string(i), "Body of message " + std::to_string(i), 1700000000 + i));
  inbox.folders.push_back(Folder{.name = "Archive", .messages = {note("Old news", "From the archive", 1600000000)}});

  Message mail = note("With attachments", "See the attachments.", 1700001000);
  mail.attachments.push_back(
      {.filename = "bytes.bin", .data = bytes_of(all_bytes()), .mime = "application/octet-stream"});
  mail.attachments.push_back({.filename = "note.txt", .data = bytes_of("a small note\n"), .mime = "text/plain"});
  auto inner = std::make_shared<Message>(note("Inner message", "The embedded body.", 1690000000));
  mail.attachments.push_back({.filename = "Inner message", .embedded = inner});
  Folder sent{.name = "Sent Items", .messages = {mail}};

  Message rich = note("Rich text", "", 1700002000);
  rich.body.reset();
  rich.rtf = rtf_compressed(kRichText);
  Message html = note("Html", "", 1700003000);
  html.body.reset();
  html.html = bytes_of(kHtmlText);
  html.codepage = 1252;
  Folder bodies{.name = "Bodies", .messages = {rich, html}};

  s.folders = {inbox, sent, Folder{.name = "Empty"}, bodies};
  s.deleted_items.messages.push_back(note("Thrown away", "Gone.", 1650000000));
  return s;
}

struct Variant {
  const char* name;
  Layout layout;
  Crypt crypt;
  Compression compression = Compression::Default;
  bool small_trees = false;  // XXBLOCKs, heaps of many blocks, row index levels
  bool deep_trees = false;   // and heaps under XXBLOCKs, SIBLOCKs, property BTHs with index levels
  bool ost = false;
};

inline void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
inline std::string variant_name(const ::testing::TestParamInfo<Variant>& info) { return info.param.name; }

// Both layouts, every encoding, compressed blocks, trees of every depth, OST.
inline const std::vector<Variant>& variants() {
  static const std::vector<Variant> all = {
      Variant{"v23_none", Layout::Unicode512, Crypt::None},
      Variant{"v23_permute", Layout::Unicode512, Crypt::Permute},
      Variant{"v23_cyclic", Layout::Unicode512, Crypt::Cyclic},
      Variant{"v36_none", Layout::Unicode4K, Crypt::None},
      Variant{"v36_permute", Layout::Unicode4K, Crypt::Permute},
      Variant{"v36_cyclic", Layout::Unicode4K, Crypt::Cyclic},
      Variant{"v36_zlib", Layout::Unicode4K, Crypt::None, Compression::Always},
      Variant{"v23_small_trees", Layout::Unicode512, Crypt::Permute, Compression::Default, true},
      Variant{"v36_small_trees_zlib", Layout::Unicode4K, Crypt::None, Compression::WhenSmaller, true},
      Variant{"v23_deep_trees", Layout::Unicode512, Crypt::Cyclic, Compression::Default, false, true},
      Variant{"v36_deep_trees", Layout::Unicode4K, Crypt::None, Compression::WhenSmaller, false, true},
      Variant{"ost_v36", Layout::Unicode4K, Crypt::Permute, Compression::Default, false, false, true}};
  return all;
}

// A value that needs an XXBLOCK when XBLOCKs hold at most 20 blocks.
inline std::string big_value(Layout layout) { return std::string(21 * layout_info(layout).max_block_data + 5, 'z'); }

inline Store variant_store(const Variant& v) {
  Store s = sample_store();
  s.file.crypt = v.crypt;
  s.file.compression = v.compression;
  if (v.small_trees || v.deep_trees) {
    s.file.tree = {.fanout = 20};
    s.pc = {.block_limit = 64};
    s.table = {.block_limit = 300};
    s.folders[1].messages[0].attachments.push_back({.filename = "big.bin", .data = bytes_of(big_value(v.layout))});
  }
  if (v.deep_trees) {
    s.file.tree = {.fanout = 2};
    s.file.subtree = {.fanout = 2};
    // libpff misreads a property BTH with index levels whose leaves lie in
    // heap block 10 or later, which only tiny heap blocks bring about: the
    // blocks are kept larger here (the structure is sound; our own walk and
    // readers of the format read it).
    s.pc = {.block_limit = 200, .bth = {.leaf_records = 3, .index_records = 2}};
    s.table.row_index = {.leaf_records = 2};
  }
  if (v.ost) {
    s.file.client = Client::Ost;
    s.layout = StoreLayout::OstMailbox;
  }
  return s;
}

}  // namespace pstb::testing
