// Reading the message store and walking the folder tree of a file made from
// arbitrary bytes. Any crash, sanitizer report, hang or runaway allocation is
// a finding; coded errors are the expected outcome.
//
// Checksums would stop almost every mutation at the block layer, so before
// the store is read the header's CRCs and end and every block's CRC are
// mended: the mutations reach the heaps, tables and folders.
#include <cstdint>
#include <memory>
#include <vector>

#include "pst/le.h"
#include "pst/messaging/store.h"
#include "pst/ndb/pst_file.h"

namespace {

void put_u32(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void mend_header(std::vector<std::uint8_t>& bytes) {
  const std::uint64_t eof = bytes.size();
  for (int i = 0; i < 8; ++i) bytes[184 + i] = static_cast<std::uint8_t>(eof >> (8 * i));
  const std::span<const std::uint8_t> header(bytes.data(), pst::kHeaderSize);
  put_u32(bytes, 4, pst::pst_crc32(header.subspan(8, 471)));
  put_u32(bytes, 524, pst::pst_crc32(header.subspan(8, 516)));
}

pst::OpenOptions options() {
  pst::OpenOptions o = pst::make_open_options();
  // Small limits keep one run quick; the limit paths are what matter.
  o.max_btree_entries = 100'000;
  o.max_table_rows = 10'000;
  o.max_node_data = 4 << 20;
  return o;
}

pst::Result<pst::PstFile> open(const std::vector<std::uint8_t>& bytes) {
  return pst::PstFile::open(std::make_unique<pst::MemorySource>(bytes), options());
}

// The block index has checked that every block's allocation lies in the file.
void mend_blocks(const pst::PstFile& file, std::vector<std::uint8_t>& bytes) {
  const pst::PageLayout& layout = file.layout();
  for (const pst::BlockEntry& block : file.blocks()) {
    const std::uint64_t align = layout.block_alignment;
    const std::uint64_t size = (block.cb + layout.trailer_size + align - 1) / align * align;
    const std::uint64_t crc_at = block.ib + size - layout.trailer_size + 4;
    if (block.ib + size > bytes.size()) continue;
    put_u32(bytes, crc_at, pst::pst_crc32(std::span<const std::uint8_t>(bytes).subspan(block.ib, block.cb)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < pst::kHeaderSize) return 0;
  std::vector<std::uint8_t> bytes(data, data + size);
  mend_header(bytes);
  auto first = open(bytes);
  if (!first) return 0;
  mend_blocks(*first, bytes);
  auto file = open(bytes);
  if (!file) return 0;
  auto store = pst::read_message_store(*file);
  if (!store) (void)store.error().to_string();
  return 0;
}
