// Copying a whole store through the writer, and comparing a copy with its
// source, for the writer's tests: every folder and message read as trees
// from the source, written, and read back from the output.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pst/format/byte_source.h"
#include "pst/format/messaging/store.h"
#include "pst/reader/check.h"
#include "pst/reader/file.h"
#include "pst/reader/node_tree.h"
#include "pst/writer/embedded.h"
#include "pst/writer/store_writer.h"

namespace pst::writer::testing {

using Bytes = std::vector<std::uint8_t>;

inline PstFile open_bytes(const Bytes& bytes) {
  auto file = PstFile::open(std::make_unique<MemorySource>(bytes), make_open_options());
  if (!file) throw std::runtime_error(file.error().to_string());
  return std::move(*file);
}

inline PstFile open_path(const std::filesystem::path& path) {
  auto source = FileSource::open(path);
  if (!source) throw std::runtime_error("cannot open " + path.string());
  auto file = PstFile::open(std::make_unique<FileSource>(std::move(*source)), make_open_options());
  if (!file) throw std::runtime_error(file.error().to_string());
  return std::move(*file);
}

inline LogicalTree tree_of(const PstFile& file, std::uint32_t nid) {
  auto tree = read_node_tree(file, nid, file.options());
  if (!tree) throw std::runtime_error(tree.error().to_string());
  return std::move(*tree);
}

inline logical::Properties properties_of(const PstFile& file, std::uint32_t nid) {
  return std::get<logical::Properties>(tree_of(file, nid).node);
}

inline void copy_folder(const PstFile& source, StoreWriter& writer, const StoreFolder& folder, std::uint32_t parent,
                        std::uint32_t wastebasket) {
  std::uint32_t target = writer.deleted_items();
  if (folder.nid != wastebasket) {
    auto added = writer.add_folder(parent, properties_of(source, folder.nid));
    ASSERT_TRUE(added) << added.error();
    target = *added;
  }
  for (std::uint32_t message : folder.messages) {
    auto added = writer.add_message(target, tree_of(source, message));
    ASSERT_TRUE(added) << added.error();
  }
  for (const StoreFolder& child : folder.children) copy_folder(source, writer, child, target, wastebasket);
}

// Copies every folder and message of `source` to a new file at `path`.
inline tl::expected<Written, WriterError> copy_store(const PstFile& source, const std::filesystem::path& path,
                                                     Encoding encoding = Encoding::permute) {
  auto store = read_message_store(source);
  if (!store) throw std::runtime_error(store.error().to_string());
  auto writer = StoreWriter::create(path, {.encoding = encoding, .store = properties_of(source, 0x21)});
  if (!writer) return tl::unexpected(writer.error());
  if (auto map = writer->set_name_to_id_map(properties_of(source, 0x61)); !map) return tl::unexpected(map.error());
  // A store found without entry IDs names no wastebasket: its own "Deleted
  // Items" stands in, so the copy has one.
  std::uint32_t wastebasket = store->wastebasket;
  for (const StoreFolder& folder : store->folders)
    if (wastebasket == 0 && folder.name == "Deleted Items") wastebasket = folder.nid;
  for (const StoreFolder& folder : store->folders) {
    copy_folder(source, *writer, folder, writer->ipm_subtree(), wastebasket);
    if (::testing::Test::HasFatalFailure()) return tl::unexpected(WriterError(writer_err::Failed{"copy", "failed"}));
  }
  return writer->finish();
}

// The folder trees and every message of the two files are equal: names,
// counts and each message tree (its top NID aside).
inline void expect_same_folders(const PstFile& a, const PstFile& b, const std::vector<StoreFolder>& fa,
                                const std::vector<StoreFolder>& fb, const std::string& path) {
  ASSERT_EQ(fa.size(), fb.size()) << path;
  for (std::size_t i = 0; i < fa.size(); ++i) {
    const std::string here = path + "/" + fa[i].name;
    EXPECT_EQ(fa[i].name, fb[i].name) << here;
    EXPECT_EQ(fa[i].content_count, fb[i].content_count) << here;
    EXPECT_EQ(fa[i].unread_count, fb[i].unread_count) << here;
    ASSERT_EQ(fa[i].messages.size(), fb[i].messages.size()) << here;
    for (std::size_t m = 0; m < fa[i].messages.size(); ++m) {
      LogicalTree ta = comparable(tree_of(a, fa[i].messages[m]));
      LogicalTree tb = comparable(tree_of(b, fb[i].messages[m]));
      tb.nid = ta.nid;
      EXPECT_TRUE(ta == tb) << here << " message " << m;
    }
    expect_same_folders(a, b, fa[i].children, fb[i].children, here);
  }
}

inline void expect_same_store(const PstFile& source, const PstFile& copy) {
  auto a = read_message_store(source);
  auto b = read_message_store(copy);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->name, b->name);
  expect_same_folders(source, copy, a->folders, b->folders, "");
}

// The integrity check finds nothing at all in the file.
inline void expect_clean_check(const std::filesystem::path& path) {
  const Report report = inspect_path(path.string(), make_open_options());
  EXPECT_EQ(report.status, ReportStatus::Passed);
  for (const Note& n : report.errors) ADD_FAILURE() << n.message;
  for (const Note& n : report.warnings) ADD_FAILURE() << n.message;
}

}  // namespace pst::writer::testing
