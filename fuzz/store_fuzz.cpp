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

#include "mend_blocks.h"
#include "pst/format/byte_source.h"
#include "pst/format/messaging/store.h"
#include "pst/format/ndb/pst_file.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < pst::kHeaderSize) return 0;
  std::vector<std::uint8_t> bytes(data, data + size);
  pst::fuzz::mend_header(bytes);
  auto first = open(bytes);
  if (!first) return 0;
  bytes = pst::fuzz::mend_blocks(*first, std::move(bytes));
  auto file = open(bytes);
  if (!file) return 0;
  auto store = pst::read_message_store(*file);
  if (!store) (void)store.error().to_string();
  return 0;
}
