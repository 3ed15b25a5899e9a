// A store past what one index page or one write buffer holds: the writer
// sets its index entries and contents rows aside on disk and builds the
// B-trees from them at the end, so these follow every level of both trees
// and rows of folders added to in turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>

#include "../builder-tests/external.h"
#include "copy.h"

namespace pst::writer::testing {
namespace {

LogicalProperty prop(std::uint16_t id, std::uint16_t type, std::vector<std::uint8_t> value) {
  return {.value = std::move(value), .prop_id = id, .prop_type = type};
}

std::vector<std::uint8_t> utf16(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (char c : s) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  return out;
}

logical::Properties named(const std::string& name) { return {.properties = {prop(0x3001, 0x001F, utf16(name))}}; }

TEST(LargeStore, DeepIndexesAndFoldersFilledInTurns) {
  pstb::testing::TempDir dir;
  const auto path = dir / "large.pst";
  auto writer = StoreWriter::create(path, {});
  ASSERT_TRUE(writer) << writer.error();
  std::vector<std::uint32_t> folders;
  for (int f = 0; f < 3; ++f) {
    auto added = writer->add_folder(writer->ipm_subtree(), named("folder " + std::to_string(f)));
    ASSERT_TRUE(added) << added.error();
    folders.push_back(*added);
  }
  // 8,500 messages, each with a subject long enough that the rows pass the
  // spool's buffer: four levels in both trees of 512-byte pages. One row is
  // longer than the rows are read back at a time.
  std::vector<std::vector<std::uint32_t>> expected(folders.size());
  const auto subject_of = [](int i) { return std::string(i == 4001 ? 300000 : 120, 'a') + std::to_string(i); };
  for (int i = 0; i < 8500; ++i) {
    const std::size_t f = static_cast<std::size_t>(i % 5 == 0 ? 2 : i % 2);
    NodeTree message{.nid = 0,
                     .node = logical::Properties{.properties = {prop(0x0037, 0x001F, utf16(subject_of(i)))}},
                     .subnodes = {}};
    auto added = writer->add_message(folders[f], std::move(message));
    ASSERT_TRUE(added) << added.error();
    expected[f].push_back(*added);
  }
  ASSERT_TRUE(writer->finish());

  const Report report = inspect_path(path.string(), make_open_options());
  EXPECT_EQ(report.status, ReportStatus::Passed);
  EXPECT_EQ(report.errors_total, 0u);
  const PstFile file = open_path(path);
  EXPECT_EQ(file.nodes().size(), 8500u + 42u) << "messages and the store's own nodes";
  // The write buffers are filled again and again and never zeroed: a
  // block's padding holds zeros, not what a buffer held before.
  ASSERT_GT(std::filesystem::file_size(path), std::uint64_t{4} << 20);
  std::size_t padded = 0;
  for (std::size_t i = 0; i < file.blocks().size(); ++i) {
    const BlockEntry e = file.blocks().at(i);
    std::vector<std::uint8_t> room(block_allocation_size(e.cb, file.layout()));
    ASSERT_TRUE(file.source().read_at(e.ib, room));
    const auto padding = std::span(room).subspan(e.cb, room.size() - e.cb - file.layout().trailer_size);
    padded += !padding.empty();
    ASSERT_TRUE(std::ranges::all_of(padding, [](std::uint8_t b) { return b == 0; })) << "block at " << e.ib;
  }
  EXPECT_GT(padded, 8500u);
  for (const Bref root : {file.header().nbt_root, file.header().bbt_root}) {
    std::vector<std::uint8_t> page(file.layout().page_size);
    ASSERT_TRUE(file.source().read_at(root.ib, page));
    EXPECT_EQ(page[file.layout().btree_entry_area + 3], 3) << "the root's level";
  }
  auto store = read_message_store(file);
  ASSERT_TRUE(store) << store.error();
  const auto& top = store->folders;
  ASSERT_EQ(top.size(), 4u);  // Deleted Items and the three
  for (std::size_t f = 0; f < folders.size(); ++f) {
    const StoreFolder& folder = top[f + 1];
    EXPECT_EQ(folder.nid, folders[f]);
    EXPECT_EQ(folder.messages, expected[f]) << "rows in the order added";
    EXPECT_EQ(folder.content_count, expected[f].size());
  }
  const auto subject = properties_of(file, expected[2].back());
  EXPECT_EQ(subject.properties.front().value, utf16(subject_of(8495)));
  const auto long_subject = properties_of(file, expected[1][1600]);  // message 4001
  EXPECT_EQ(long_subject.properties.front().value, utf16(subject_of(4001)));
}

// The messages' index pages are written among the mail, as the last leaves
// of the node index; past some 64,500 folders the folders' NIDs pass the
// first message's, and the index is written whole at the end instead.
TEST(LargeStore, FoldersPastTheMessagesNidsStillGiveASortedIndex) {
  pstb::testing::TempDir dir;
  const auto path = dir / "folders.pst";
  auto writer = StoreWriter::create(path, {});
  ASSERT_TRUE(writer) << writer.error();
  auto first = writer->add_folder(writer->ipm_subtree(), named("first"));
  ASSERT_TRUE(first) << first.error();
  auto message = [&](std::uint32_t folder, int i) {
    NodeTree m{.nid = 0,
               .node = logical::Properties{.properties = {prop(0x0037, 0x001F, utf16("m" + std::to_string(i)))}},
               .subnodes = {}};
    auto added = writer->add_message(folder, std::move(m));
    EXPECT_TRUE(added) << added.error();
    return added.value_or(0);
  };
  for (int i = 0; i < 40; ++i) message(*first, i);  // two index pages and more among the mail
  std::uint32_t last = 0;
  while (last < 0x200004u) {
    auto added = writer->add_folder(writer->ipm_subtree(), named("f"));
    ASSERT_TRUE(added) << added.error();
    last = *added;
  }
  const std::uint32_t late = message(last, 40);
  ASSERT_TRUE(writer->finish());

  const Report report = inspect_path(path.string(), make_open_options());
  EXPECT_EQ(report.status, ReportStatus::Passed);
  EXPECT_EQ(report.errors_total, 0u);
  const PstFile file = open_path(path);
  std::uint64_t messages = 0;
  std::uint32_t previous = 0;
  for (const NodeEntry& e : file.nodes()) {
    EXPECT_LT(previous, e.nid);
    previous = e.nid;
    messages += (e.nid & 0x1F) == 0x04;
  }
  EXPECT_EQ(messages, 41u);
  EXPECT_TRUE(file.nodes().find(late));
  EXPECT_TRUE(file.nodes().find(last));
}

}  // namespace
}  // namespace pst::writer::testing
