// What a converted file must hold, seen through our reader: the source's
// folders (search folders left out) by path, with the same messages in the
// same order, each message tree equal to its source's but for its own NID
// and the NIDs the writer gives its embedded messages.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "pst/format/messaging/folder.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/store.h"
#include "pst/reader/file.h"
#include "pst/reader/node_tree.h"
#include "pst/writer/embedded.h"

namespace pst::engine::testing {

struct OpenedFile {
  std::unique_ptr<PstFile> file;
  MessageStore store;
};

inline OpenedFile open_for_test(const std::string& path, std::optional<std::string> password = std::nullopt) {
  auto source = FileSource::open(path);
  EXPECT_TRUE(source) << path;
  if (!source) return {};
  auto file = PstFile::open(std::make_unique<FileSource>(std::move(*source)), make_open_options(password));
  EXPECT_TRUE(file) << file.error();
  if (!file) return {};
  auto store = read_message_store(*file);
  EXPECT_TRUE(store) << store.error();
  if (!store) return {};
  return {std::make_unique<PstFile>(std::move(*file)), std::move(*store)};
}

inline void collect(const std::vector<StoreFolder>& folders, const std::string& prefix,
                    std::map<std::string, const StoreFolder*>& out) {
  for (const StoreFolder& f : folders) {
    if (nid_type(f.nid) == kNidTypeSearchFolder) continue;
    const std::string path = prefix.empty() ? f.name : prefix + "/" + f.name;
    out[path] = &f;
    collect(f.children, path, out);
  }
}

// The messages of the folders beside the top of the personal folders: under
// the root (and under the folders between the root and the top, an OST's),
// found through the hierarchy tables, neither the top nor a folder named as
// a finder, no search folder.
inline std::uint64_t messages_beside_top(const OpenedFile& f, std::uint32_t folder = kNidRootFolder, int depth = 0) {
  std::uint64_t n = 0;
  auto children = contents_row_ids(*f.file, with_nid_type(folder, kNidTypeHierarchyTable), 100000);
  if (!children || !*children || depth > 8) return 0;
  for (const std::uint32_t child : **children) {
    if (child == f.store.ipm_subtree || child == folder || nid_type(child) != kNidTypeNormalFolder) continue;
    auto ctx = open_node_properties(*f.file, child, "folder");
    const std::string name = ctx ? pc_get_text(*ctx, 0x3001).value_or("") : "";
    if (name == "Search Root" || name == "Finder") continue;
    if (auto rows = contents_row_ids(*f.file, with_nid_type(child, kNidTypeContentsTable), 100000); rows && *rows) {
      for (const std::uint32_t row : **rows) n += nid_type(row) == kNidTypeNormalMessage;
    }
    n += messages_beside_top(f, child, depth + 1);
  }
  return n;
}

// Every folder of `source` is in `copy` with equal messages; `copy` has no
// other folder but an empty Deleted Items.
inline void expect_same_content(const std::string& source_path, const std::string& copy_path,
                                std::optional<std::string> password = std::nullopt) {
  const OpenedFile a = open_for_test(source_path, password);
  const OpenedFile b = open_for_test(copy_path, password);
  ASSERT_TRUE(a.file && b.file);
  std::map<std::string, const StoreFolder*> fa, fb;
  collect(a.store.folders, "", fa);
  collect(b.store.folders, "", fb);
  for (const auto& [path, folder] : fb) {
    if (!fa.contains(path)) {
      EXPECT_TRUE(path == "Deleted Items" && folder->messages.empty()) << "extra folder " << path;
    }
  }
  std::uint64_t messages = 0;
  for (const auto& [path, folder] : fa) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fb.contains(path)) << "missing folder";
    const StoreFolder& copy = *fb[path];
    EXPECT_EQ(copy.content_count, folder->messages.size());
    EXPECT_EQ(copy.unread_count, folder->unread_count);
    ASSERT_EQ(copy.messages.size(), folder->messages.size());
    for (std::size_t i = 0; i < folder->messages.size(); ++i) {
      auto ta = read_node_tree(*a.file, folder->messages[i], a.file->options());
      auto tb = read_node_tree(*b.file, copy.messages[i], b.file->options());
      ASSERT_TRUE(ta && tb);
      tb->nid = ta->nid;
      EXPECT_TRUE(writer::comparable(std::move(*ta)) == writer::comparable(std::move(*tb))) << "message " << i;
      ++messages;
    }
  }
  EXPECT_EQ(a.store.name, b.store.name);
  (void)messages;
}

}  // namespace pst::engine::testing
