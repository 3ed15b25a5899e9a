// The whole integrity check from arbitrary bytes: hash, header, B-trees,
// every block and node, the allocation maps, the store and its folder tree.
// Every input must end in a report that keeps the report's own rules; a
// crash, sanitizer report, hang or runaway allocation is a finding.
//
// Each input is checked as it is, with its header mended, and, when it then
// opens, with every block's trailer mended too, so that mutations get past
// the checksums to the trees, heaps and tables behind them.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "mend_blocks.h"
#include "pst/format/byte_source.h"
#include "pst/reader/check.h"

namespace {

pst::OpenOptions quick_options() {
  pst::OpenOptions options = pst::make_open_options();
  options.max_btree_entries = 100'000;  // keeps one run quick; the limit paths are what matter
  options.max_table_rows = 100'000;
  return options;
}

void require(bool holds) {
  if (!holds) std::abort();
}

void check(const std::vector<std::uint8_t>& bytes) {
  pst::Report report;
  pst::inspect_file(report, "fuzz.pst", std::make_unique<pst::MemorySource>(bytes), bytes.size(), quick_options());
  require(report.errors.size() <= pst::kMaxErrorNotes);
  require(report.errors_total >= report.errors.size());
  require(report.status == pst::report_status(report));
  require(report.input && report.input->size_bytes == bytes.size());
  for (const pst::Note& note : report.errors) require(note.code.size() == 8);
  (void)pst::to_json(report).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  check(bytes);
  if (!pst::fuzz::mend_header(bytes)) return 0;
  check(bytes);
  auto file = pst::PstFile::open(std::make_unique<pst::MemorySource>(bytes), quick_options());
  if (file) check(pst::fuzz::mend_blocks(*file, std::move(bytes)));
  return 0;
}
