// Opening a file from arbitrary bytes: header, node B-tree, block B-tree.
// Any input must give a file or a coded error, within the open's limits.
//
// Checksums stop a fuzzer early, so each input is also tried with its header
// mended: CRCs recomputed and the declared end set to the input's size.
#include <cstdint>
#include <vector>

#include "mend_blocks.h"
#include "pst/format/byte_source.h"
#include "pst/format/ndb/pst_file.h"

namespace {

void open(std::vector<std::uint8_t> bytes) {
  pst::OpenOptions options = pst::make_open_options();
  options.max_btree_entries = 100'000;  // keeps one run quick; the limit path is what matters
  auto file = pst::PstFile::open(std::make_unique<pst::MemorySource>(std::move(bytes)), options);
  if (!file) (void)file.error().to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  open(bytes);
  if (pst::fuzz::mend_header(bytes)) open(std::move(bytes));
  return 0;
}
