#include "pst/ndb/pst_file.h"

#include <gtest/gtest.h>

#include "hand_built.h"

namespace pst {
namespace {

using testing::block;
using testing::child;
using testing::Image;
using testing::node;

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

// Node pages at 0x6000 (root) and 0x5000 (leaf), the block page at 0x5800.
Image scattered_image() {
  Image image;
  image.fields().nbt = {0x10, 0x6000};
  image.fields().bbt = {0x14, 0x5800};
  image.seal_header();
  image.put_page(0x6000, {.type = kNodeBTreePage, .level = 1, .bid = 0x10, .entries = {child(0x21, {0x18, 0x5000})}});
  image.put_page(0x5000, {.bid = 0x18, .entries = {node(0x21, 0x4)}});
  image.put_page(0x5800, {.type = kBlockBTreePage, .bid = 0x14, .entries = {block(0x4, 0x7000, 100)}});
  return image;
}

TEST(PstFile, KeepsTheOptionsHeaderAndSortedPageList) {
  Image image = scattered_image();
  OpenOptions options = make_open_options("secret");
  auto file = PstFile::open(std::make_unique<MemorySource>(image.bytes()), options);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(std::vector<std::uint64_t>(file->btree_pages().begin(), file->btree_pages().end()),
            (std::vector<std::uint64_t>{0x5000, 0x5800, 0x6000}));
  EXPECT_EQ(file->header().nbt_root, (Bref{0x10, 0x6000}));
  EXPECT_EQ(file->layout(), kSmallPageLayout);
  EXPECT_EQ(file->options().password.count, 1);
  EXPECT_EQ(file->source().len(), 0x8000u);
}

TEST(PstFile, ReadsInOrderHeaderNodeTreeBlockTree) {
  Image image = scattered_image();
  std::vector<std::uint64_t> reads;
  auto file = PstFile::open(std::make_unique<ShrinkingSource>(image.bytes(), &reads), {});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(reads, (std::vector<std::uint64_t>{0, 0x6000, 0x5000, 0x5800}));
}

TEST(PstFile, ADamagedNodeTreeEndsTheOpenBeforeTheBlockTree) {
  Image image = scattered_image();
  image.bytes()[0x5000] ^= 0xFF;
  std::vector<std::uint64_t> reads;
  auto file = PstFile::open(std::make_unique<ShrinkingSource>(image.bytes(), &reads), {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(), "PST-N002: page at 20480: CRC mismatch");
  EXPECT_EQ(reads, (std::vector<std::uint64_t>{0, 0x6000, 0x5000}));
}

TEST(PstFile, AFileThatShrinksWhileOpenFailsWithTheRecordedLength) {
  Image image = scattered_image();
  std::vector<std::uint64_t> reads;
  auto source = std::make_unique<ShrinkingSource>(image.bytes(), &reads);
  source->shrink_to(0x5800);  // the header survives, the node root at 0x6000 does not
  auto file = PstFile::open(std::move(source), {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(), "PST-N001: read of 512 bytes at offset 24576 is outside the file (32768 bytes)");
}

TEST(PstFile, ShortAndEmptyFiles) {
  struct ShortCase {
    std::size_t size;
    std::string_view text;
  };
  Image image = scattered_image();
  for (const ShortCase c : {ShortCase{0, "PST-H001: not a PST file (signature !BDN missing)"},
                            {3, "PST-H001: not a PST file (signature !BDN missing)"},
                            {563, "PST-H002: file too short for a PST header (563 bytes)"}}) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint64_t> reads;
    std::vector<std::uint8_t> bytes(image.bytes().begin(), image.bytes().begin() + static_cast<std::ptrdiff_t>(c.size));
    auto file = PstFile::open(std::make_unique<ShrinkingSource>(bytes, &reads), {});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().to_string(), c.text);
    EXPECT_EQ(reads.size(), 1u);  // only the header read, of min(length, 564) bytes
  }
}

TEST(PstFile, AnUnreadableHeaderIsReportedForTheWholeHeaderRead) {
  Image image = scattered_image();
  std::vector<std::uint64_t> reads;
  auto source = std::make_unique<ShrinkingSource>(image.bytes(), &reads);
  source->shrink_to(100);
  auto file = PstFile::open(std::move(source), {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(), "PST-N001: read of 564 bytes at offset 0 is outside the file (32768 bytes)");
}

}  // namespace
}  // namespace pst
