#include <gtest/gtest.h>

#include "built_files.h"
#include "images.h"
#include "pst/format/byte_source.h"
#include "pst/format/ndb/pst_file.h"

namespace pst {
namespace {

using testing::sound_file;

// A byte source that records its reads and can lose its tail after the open
// began, as a file shortened by another process does: reads inside the
// recorded length but past `readable` fail.
class ShrinkingSource final : public ReadAt {
 public:
  ShrinkingSource(std::vector<std::uint8_t> bytes, std::vector<std::uint64_t>* reads)
      : bytes_(std::move(bytes)), readable_(bytes_.size()), reads_(reads) {}

  void shrink_to(std::uint64_t size) { readable_ = size; }

  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    reads_->push_back(offset);
    if (auto range = check_read_range(offset, buffer.size(), readable_); !range)
      return tl::unexpected(read_out_of_bounds(offset, buffer.size(), len()));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(), buffer.begin());
    return {};
  }
  std::uint64_t len() const noexcept override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t readable_;
  std::vector<std::uint64_t>* reads_;
};

// Offsets of a two-level tree's pages in the order a depth-first walk reads them.
std::vector<std::uint64_t> walk_order(const std::vector<std::vector<pstb::PageRef>>& tree) {
  std::vector<std::uint64_t> order{tree.at(1).at(0).offset};
  for (const auto& leaf : tree.at(0)) order.push_back(leaf.offset);
  return order;
}

TEST(PstFile, ReadsInOrderHeaderNodeTreeBlockTree) {
  const pstb::BuiltFile f = sound_file();
  std::vector<std::uint64_t> reads;
  auto file = PstFile::open(std::make_unique<ShrinkingSource>(f.bytes, &reads), {});
  ASSERT_TRUE(file) << file.error();
  std::vector<std::uint64_t> expected{0};
  for (auto offset : walk_order(f.map.nbt)) expected.push_back(offset);
  for (auto offset : walk_order(f.map.bbt)) expected.push_back(offset);
  EXPECT_EQ(reads, expected);

  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(file->btree_pages(), std::vector<std::uint64_t>(expected.begin() + 1, expected.end()));
}

TEST(PstFile, ADamagedNodeTreeEndsTheOpenBeforeTheBlockTree) {
  pstb::BuiltFile f = sound_file();
  const std::uint64_t last_leaf = f.map.nbt[0].back().offset;
  f.flip(last_leaf + 1);
  std::vector<std::uint64_t> reads;
  auto file = PstFile::open(std::make_unique<ShrinkingSource>(f.bytes, &reads), {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(), PstError(err::PageCrcMismatch{last_leaf}).to_string());
  std::vector<std::uint64_t> expected{0};
  for (auto offset : walk_order(f.map.nbt)) expected.push_back(offset);
  EXPECT_EQ(reads, expected);
}

TEST(PstFile, AFileThatShrinksWhileOpenFailsWithTheRecordedLength) {
  const pstb::BuiltFile f = sound_file();
  // Cut just before the block tree's root, which the builder writes after
  // every node tree page: the node tree still reads, the block tree does not.
  const std::uint64_t cut = f.map.bbt_root().offset;
  for (auto offset : walk_order(f.map.nbt)) ASSERT_LT(offset, cut);
  std::vector<std::uint64_t> reads;
  auto source = std::make_unique<ShrinkingSource>(f.bytes, &reads);
  source->shrink_to(cut);
  auto file = PstFile::open(std::move(source), {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(), read_out_of_bounds(cut, 512, f.bytes.size()).to_string());
}

TEST(PstFile, ShortAndEmptyFiles) {
  struct ShortCase {
    std::size_t size;
    std::string_view text;
  };
  const pstb::BuiltFile f = sound_file();
  for (const ShortCase c : {ShortCase{0, "PST-H001: not a PST file (signature !BDN missing)"},
                            {3, "PST-H001: not a PST file (signature !BDN missing)"},
                            {563, "PST-H002: file too short for a PST header (563 bytes)"}}) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint64_t> reads;
    std::vector<std::uint8_t> bytes(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(c.size));
    auto file = PstFile::open(std::make_unique<ShrinkingSource>(bytes, &reads), {});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().to_string(), c.text);
    EXPECT_EQ(reads.size(), 1u);  // only the header read, of min(length, 564) bytes
  }
}

TEST(PstFile, AnUnreadableHeaderIsReportedForTheWholeHeaderRead) {
  const pstb::BuiltFile f = sound_file();
  std::vector<std::uint64_t> reads;
  auto source = std::make_unique<ShrinkingSource>(f.bytes, &reads);
  source->shrink_to(100);
  auto file = PstFile::open(std::move(source), {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(), read_out_of_bounds(0, 564, f.bytes.size()).to_string());
}

// Node pages at 0x6000 (root) and 0x5000 (leaf), the block page at 0x5800:
// the page list is sorted, whatever order the trees were walked in.
TEST(PstFile, KeepsTheOptionsHeaderAndSortedPageList) {
  using testing::bbt_entry;
  using testing::btree_child;
  using testing::nbt_entry;
  testing::Image image;
  image.fields().nbt = {0x10, 0x6000};
  image.fields().bbt = {0x14, 0x5800};
  image.seal_header();
  image.put_page(0x6000,
                 {.type = kNodeBTreePage, .level = 1, .bid = 0x10, .entries = {btree_child(0x21, {0x18, 0x5000})}});
  image.put_page(0x5000, {.bid = 0x18, .entries = {nbt_entry(0x21, 0x4)}});
  image.put_page(0x5800, {.type = kBlockBTreePage, .bid = 0x14, .entries = {bbt_entry(0x4, 0x7000, 100)}});

  OpenOptions options = make_open_options("secret");
  auto file = PstFile::open(std::make_unique<MemorySource>(image.bytes()), options);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->btree_pages(), (std::vector<std::uint64_t>{0x5000, 0x5800, 0x6000}));
  EXPECT_EQ(file->header().nbt_root, (Bref{0x10, 0x6000}));
  EXPECT_EQ(file->layout(), kSmallPageLayout);
  EXPECT_EQ(file->options().password.count, 1);
  EXPECT_EQ(file->source().len(), 0x8000u);
}

}  // namespace
}  // namespace pst
