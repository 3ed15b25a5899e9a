// Listing every folder and exporting every message of a file. Any crash,
// sanitizer report, hang or runaway allocation is a finding; a damaged
// message is a damaged row or a coded viewer error, never anything else.
// An input that opens is read a second time with its block trailers mended
// (mend_blocks.h), so that mutations reach heaps, tables and properties.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "export/index_store.h"
#include "mend_blocks.h"
#include "pst/export/message/export.h"
#include "pst/format/byte_source.h"
#include "pst/format/messaging/nids.h"
#include "pst/view/listing.h"

namespace {

// Opens the bytes, lists and exports; hands back the file's bytes mended
// when it opened.
std::optional<std::vector<std::uint8_t>> list_and_export(std::vector<std::uint8_t> bytes, bool mend) {
  auto store = pst::testing::open_index_store(std::make_unique<pst::MemorySource>(bytes));
  if (!store) return std::nullopt;
  std::vector<std::uint32_t> folders;
  for (const auto& [nid, search] : store->folder_map) folders.push_back(nid);
  for (const std::uint32_t folder : folders) {
    auto page = pst::list_folder_messages(*store, folder, 1, std::numeric_limits<std::uint64_t>::max(), "e");
    if (page && page->matched > page->total) __builtin_trap();
  }
  for (const pst::NodeEntry& node : store->file.nodes()) {
    if (pst::nid_type(node.nid) != pst::kNidTypeNormalMessage) continue;
    auto message = pst::export_message(*store, node.nid);
    if (message) {
      for (const pst::ExportNote& note : message->notes) {
        if (!note.code.starts_with("PST-W50")) __builtin_trap();
      }
    }
  }
  if (!mend) return std::nullopt;
  return pst::fuzz::mend_blocks(store->file, std::move(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto mended = list_and_export(std::vector<std::uint8_t>(data, data + size), true)) {
    (void)list_and_export(std::move(*mended), false);
  }
  return 0;
}
