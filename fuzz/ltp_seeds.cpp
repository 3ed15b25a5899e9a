// Writes the seed corpora of fuzz_ltp and fuzz_contexts into the two folders
// named by its arguments, from the fixture builder: property and table
// contexts of both layouts (heaps of one block and of many, BTHs with index
// levels, values and Row Matrices in subnodes) in the framing of
// ltp_input.h, and small whole stores.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "ltp_input.h"
#include "pstb/store.h"

namespace {

using pstb::Bytes;

// Success is read from the stream's state: a path that cannot be opened leaves it failed, the
// write then does nothing, and the result is false.
bool save(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The node's heap and the data blocks of its first subnode, if any.
Bytes framed(pstb::Layout layout, const pstb::LtpNode& node) {
  const pstb::LayoutInfo& info = pstb::layout_info(layout);
  std::vector<Bytes> subnode;
  // A node without subnodes leaves the list empty, and its framing ends with the last heap block.
  if (!node.subnodes.empty()) {
    const pstb::NodeData& data = node.subnodes.front().data;
    subnode = data.blocks;
    for (std::size_t at = 0; subnode.empty() && at < data.bytes.size(); at += info.max_block_data) {
      const auto end =
          data.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(data.bytes.size(), at + info.max_block_data));
      subnode.emplace_back(data.bytes.begin() + static_cast<std::ptrdiff_t>(at), end);
    }
  }
  // The framing packs the heap block count into seven bits beside the layout flag and each length
  // into a u16, so a node may have at most 127 heap blocks, each under 64 KiB.
  return pst::fuzz::write_ltp_input(info.wide_hids, node.blocks, subnode);
}

// Covers values stored inside the property record as well as ones it refers to. The 21 properties
// cannot share one leaf of two records, which is what makes `deep_pc` grow index levels.
pstb::LtpNode property_context(pstb::Layout layout, const pstb::PcShape& shape) {
  pstb::Props props;
  props.i16(0x0017, 1).i32(0x0E07, 9).boolean(0x0E1B, true).i64(0x0E08, 123456).time(0x0039, 130000000000000000);
  props.text(0x0037, "A subject").text8(0x001A, "IPM.Note").binary(0x0FF9, Bytes(16, 0x51));
  props.binary(0x3701, Bytes(5000, 0x42));  // too large for the heap: a subnode
  for (std::uint16_t k = 0; k < 12; ++k) props.text(0x4000 + k, std::string(40, static_cast<char>('a' + k)));
  pstb::SubnodeNids nids;
  return pstb::build_pc(layout, props, nids, shape);
}

// Fills only the first two of the five columns, so every row also has three cells that are absent.
pstb::LtpNode table_context(pstb::Layout layout, std::size_t rows, const pstb::TableShape& shape) {
  pstb::SubnodeNids nids;
  pstb::TableBuilder table(layout, {0x0037001F, 0x0E070003, 0x0E1B000B, 0x00390040, 0x00170002}, nids, shape);
  for (std::uint32_t i = 0; i < rows; ++i) {
    const Bytes subject = pstb::bytes_of("s" + std::to_string(i));
    const Bytes flags(4, static_cast<std::uint8_t>(i));
    const pstb::Cell cells[] = {{0x0037001F, subject}, {0x0E070003, flags}};
    // The low five bits of a NID are its type. Stepping by 0x20 leaves them at 4, a normal
    // message, and gives each row its own key: row 3 gets 0x200064.
    table.add_row(0x200004 + 0x20 * i, cells);
  }
  return std::move(table).finish();
}

// The second message has only a subject, so one store holds messages both with and without
// recipients and attachments.
pstb::Store small_store(const pstb::PcShape& pc, const pstb::TableShape& table) {
  pstb::Store s;
  s.pc = pc;
  s.table = table;
  pstb::Message m{.subject = "Hello", .body = "Body text"};
  m.recipients = {{.address = {.name = "A", .address = "a@example.com"}}};
  m.attachments = {{.filename = "a.txt", .data = pstb::bytes_of("attached")}};
  s.folders = {pstb::Folder{.name = "Inbox", .messages = {m, pstb::Message{.subject = "Second"}}}};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fuzz_ltp_seeds HEAP_FOLDER FILE_FOLDER\n";
    return 2;
  }
  const std::filesystem::path heaps = argv[1], files = argv[2];
  std::filesystem::create_directories(heaps);
  std::filesystem::create_directories(files);
  const pstb::PcShape deep_pc{.block_limit = 200, .bth = {.leaf_records = 2, .index_records = 2}};
  const pstb::TableShape deep_table{
      .block_limit = 200, .row_index = {.leaf_records = 2, .index_records = 2}, .rows_in_subnode = true};
  // `&=` still calls save after an earlier failure, so one bad path does not stop the other seeds,
  // yet the exit code reports it.
  bool ok = true;
  for (auto layout : {pstb::Layout::Unicode512, pstb::Layout::Unicode4K}) {
    // The prefix keeps the two layouts apart; without it the second pass would overwrite the seeds
    // of the first.
    const std::string v = layout == pstb::Layout::Unicode512 ? "v23" : "v36";
    ok &= save(heaps / (v + "-pc"), framed(layout, property_context(layout, {})));
    ok &= save(heaps / (v + "-pc-deep"), framed(layout, property_context(layout, deep_pc)));
    ok &= save(heaps / (v + "-tc"), framed(layout, table_context(layout, 20, {})));
    ok &= save(heaps / (v + "-tc-deep"), framed(layout, table_context(layout, 20, deep_table)));
    // The row counts make the Row Matrix outgrow one data block. A row takes 28 bytes with its ID
    // and version, so 8176 bytes hold 292 rows and 65512 hold 2339; 300 and 3000 go past that.
    // Adding or dropping columns shifts these limits.
    ok &= save(heaps / (v + "-tc-two-blocks"),
               framed(layout, table_context(layout, layout == pstb::Layout::Unicode512 ? 300 : 3000,
                                            {.rows_in_subnode = true})));
    // fuzz_contexts opens its input as a file, so whole stores are saved without the framing.
    ok &= save(files / (v + "-store"), pstb::build(small_store({}, {}), layout).bytes);
    ok &= save(files / (v + "-store-deep"), pstb::build(small_store(deep_pc, deep_table), layout).bytes);
    // What the reader reads leniently: keys out of order or stored twice,
    // and 4-byte integers in 8-byte cells.
    pstb::PcShape shuffled_pc = deep_pc;
    // These are copies because the next layout needs the deep shapes unchanged.
    pstb::TableShape shuffled_table = deep_table;
    shuffled_pc.bth.order = shuffled_table.row_index.order = pstb::KeyOrder::Reversed;
    ok &= save(heaps / (v + "-pc-shuffled"), framed(layout, property_context(layout, shuffled_pc)));
    shuffled_table.widened_cells = true;
    ok &= save(heaps / (v + "-tc-shuffled-wide"), framed(layout, table_context(layout, 20, shuffled_table)));
    // The order changes only after the heap seeds are saved, so those have reversed keys and the
    // store has repeated ones. Wide cells stay on for the table.
    shuffled_pc.bth.order = shuffled_table.row_index.order = pstb::KeyOrder::Repeated;
    pstb::Store lenient = small_store(shuffled_pc, shuffled_table);
    lenient.widened_cells = {0x0E, 0x11, 0x12};
    ok &= save(files / (v + "-store-lenient"), pstb::build(lenient, layout).bytes);
  }
  return ok ? 0 : 1;
}
