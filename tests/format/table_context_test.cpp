/*
 * Checks the opening of table contexts: the TCINFO header and its column descriptors, the row
 * index, the Row Matrix, and the reading of single cells. Most tests start from the TableSpec that
 * sound_table() gives, change one thing and pass it to open_spec, which writes a heap from it and
 * opens the table. open_spec also lists the same heap's row IDs through table_row_ids and expects
 * the same rows or the same error, so the tests that go through it cover both ways of reading. Two
 * tests judge the order of descriptors from the TCINFO bytes or a heap's first block alone,
 * without opening the table.
 */
#include <gtest/gtest.h>

#include <map>

#include "images.h"
#include "pst/format/ltp/table_context.h"

namespace pst {
namespace {

using fixtures::HeapWriter;
using fixtures::le_bytes;
using fixtures::TableLayout;

// The low five bits are not zero, which marks the value as a NID and not a heap ID, so the Row
// Matrix is looked for in a subnode.
constexpr std::uint32_t kMatrixNid = 0x8F;
constexpr std::uint64_t kManyRows = 10'000'000;

// A tag has the property ID in its upper 16 bits and the type in its lower 16: here ID 0x0037 with
// type 0x001F, a string, whose cell holds a 4-byte reference.
constexpr std::uint32_t kSubject = 0x0037001F;
constexpr std::uint32_t kFlags = 0x0E070003;
constexpr std::uint32_t kHasAttach = 0x0E1B000B;
constexpr std::uint32_t kImportance = 0x00170002;
constexpr std::uint32_t kDate = 0x00390040;

// A table to open: its layout, its row index (row ID -> row index), its Row
// Matrix (one block in the heap, or blocks of a subnode) and a damage to the
// TCINFO bytes.
struct TableSpec {
  TableLayout layout;
  // Being a std::map, it yields the row IDs in ascending order, the order in which they go into
  // the BTH as keys.
  std::map<std::uint32_t, std::uint32_t> index;
  // In the heap only the first block is used; several blocks count only when the matrix is in a
  // subnode.
  std::vector<Bytes> matrix;
  bool matrix_in_subnode = false;
  std::uint8_t index_key_size = 4;
  std::uint8_t index_entry_size = 4;
  // Also chooses the heap's format: the 4k value makes open_spec write a wide heap.
  std::uint16_t max_block_data = fixtures::kMaxBlockData512;
  // Runs on the finished TCINFO, after the heap IDs have been filled in, so a case can spoil any
  // field without upsetting the rest of the heap.
  std::function<void(Bytes&)> damage_tcinfo = [](Bytes&) {};
  std::uint8_t signature = 0x7C;
};

Result<TableContext> open_spec(const TableSpec& spec, std::uint64_t max_rows = kManyRows) {
  // The parts are written from the leaves up: row index, then Row Matrix, then the TCINFO that
  // names both, and last the user root that names the TCINFO.
  HeapWriter writer(spec.signature, spec.max_block_data == fixtures::kMaxBlockData4k, spec.max_block_data);
  std::vector<std::pair<Bytes, Bytes>> records;
  for (auto [id, index] : spec.index) {
    records.emplace_back(le_bytes(id, spec.index_key_size), le_bytes(index, spec.index_entry_size));
  }
  const std::uint32_t row_index = fixtures::write_bth(writer, spec.index_key_size, spec.index_entry_size, records);
  // Stays 0 when the table has no matrix at all, as in the cases without rows.
  std::uint32_t hnid_rows = 0;
  if (spec.matrix_in_subnode) {
    hnid_rows = kMatrixNid;
  } else if (!spec.matrix.empty()) {
    hnid_rows = writer.allocate(spec.matrix.front());
  }
  Bytes tcinfo = fixtures::encode_tcinfo(spec.layout, row_index, hnid_rows);
  spec.damage_tcinfo(tcinfo);
  writer.set_user_root(writer.allocate(tcinfo));
  // Stands in for the subnodes of a node: it knows one NID, and only if the matrix is meant to be
  // there. Any other NID gives the error that the missing-subnode case expects.
  const SubnodeBlocksReader reader = [&](std::uint32_t nid) -> Result<std::vector<Bytes>> {
    if (nid == kMatrixNid && spec.matrix_in_subnode) return spec.matrix;
    return fail(err::ValueRefInvalid{nid, "no such subnode"});
  };
  const HeapOnNode heap = writer.open();
  auto table = open_table_context(heap, max_rows, reader);

  // Read for its row IDs alone, block by block, the table gives the same
  // fault, or the IDs of the same rows in the same order.
  const SubnodeBlocksWalk walk = [&](std::uint32_t nid, const std::function<void(ByteView)>& each) -> Result<void> {
    auto blocks = reader(nid);
    if (!blocks) return fail(std::move(blocks.error()));
    for (const Bytes& block : *blocks) each(block);
    return {};
  };
  auto ids = table_row_ids(heap, max_rows, walk);
  // If just one of the two readings fails, the branch below compares "opens" with an error text
  // and so reports the difference.
  if (table && ids) {
    std::vector<std::uint32_t> listed;
    for (const TableRow& row : table->rows) listed.push_back(row.row_id);
    EXPECT_EQ(*ids, listed);
  } else {
    EXPECT_EQ(ids ? "opens" : ids.error().to_string(), table ? "opens" : table.error().to_string());
  }
  return table;
}

std::string open_text(const TableSpec& spec, std::uint64_t max_rows = kManyRows) {
  auto table = open_spec(spec, max_rows);
  return table ? "opens" : table.error().to_string();
}

// Rows with IDs 0x100, 0x200, ... at indexes 0, 1, ... of one block.
TableSpec sound_table(std::size_t row_count = 3) {
  TableSpec spec;
  // The cells take 24 bytes at four and eight bytes each (five columns, the date being 8 wide),
  // then 2 for importance and 1 for has-attach, with a bitmap of 1 byte: offsets 24, 26, 27, 28.
  // With 7 columns TCINFO is 22 + 7 * 8 = 78 bytes. The error texts below quote these numbers.
  spec.layout = TableLayout::for_tags({kTagLtpRowId, kTagLtpRowVer, kSubject, kFlags, kHasAttach, kImportance, kDate});
  Bytes matrix;
  for (std::uint32_t i = 0; i < row_count; ++i) {
    const std::uint32_t id = 0x100 * (i + 1);
    // A cell left empty is absent from the row. Row version, importance and date stay empty in all
    // the rows.
    std::vector<std::optional<Bytes>> cells(spec.layout.columns.size());
    cells[spec.layout.column(kTagLtpRowId)] = le_bytes(id, 4);
    cells[spec.layout.column(kFlags)] = le_bytes(i, 4);
    // Only even rows have this cell, so a test can find both a present and an absent one in the
    // same column.
    if (i % 2 == 0) cells[spec.layout.column(kHasAttach)] = Bytes{1};
    // Heap IDs 0x20, 0x40, 0x60. Opening a table does not follow them, so they need not lead to
    // strings.
    cells[spec.layout.column(kSubject)] = le_bytes(0x20 + 0x20 * i, 4);
    const Bytes row = fixtures::encode_row(spec.layout, id, cells);
    matrix.insert(matrix.end(), row.begin(), row.end());
    spec.index[id] = i;
  }
  spec.matrix = {matrix};
  return spec;
}

// Values are stored low byte first.
void set_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void set_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  set_u16(b, at, static_cast<std::uint16_t>(v));
  set_u16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
// Offset of column i's descriptor in TCINFO.
constexpr std::size_t desc(std::size_t i) { return 22 + 8 * i; }

// A change to the sound table and the text its open gives.
struct ChangeCase {
  const char* name;
  std::function<void(TableSpec&)> change;
  const char* text;
};

// Each case changes a new sound table, so one change cannot hide or cause the error of another.
void expect_texts(const std::vector<ChangeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableSpec spec = sound_table();
    c.change(spec);
    EXPECT_EQ(open_text(spec), c.text);
  }
}

TEST(TableContext, OpensASoundTable) {
  const TableSpec spec = sound_table();
  auto table = open_spec(spec);
  ASSERT_TRUE(table.has_value()) << table.error();
  // The existence bitmap starts right where the 1-byte cells end.
  EXPECT_EQ(table->ceb_offset, spec.layout.end_1b);
  // The columns come out in ascending order of tag, although the layout was asked for with RowId
  // and RowVer first.
  EXPECT_EQ(collect_column_tags(table->columns), (std::vector<std::uint32_t>{kImportance, kSubject, kDate, kFlags,
                                                                             kHasAttach, kTagLtpRowId, kTagLtpRowVer}));
  ASSERT_EQ(table->rows.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(table->rows[i].row_id, 0x100 * (i + 1));
    EXPECT_EQ(table->rows[i].row_index, i);
    // A row's bytes run through the end of its bitmap, 28 here, because reading a cell needs its
    // existence bit as well.
    EXPECT_EQ(table->rows[i].bytes.size(), spec.layout.end_bm);
  }
}

// The cases patch TCINFO by byte: type at 0, column count at 1, the four row offsets from 2, the
// row index at 10, the Row Matrix at 14 and the descriptors from 22. Within a descriptor the tag
// is at 0, the cell's offset at 4, its width at 6 and its bit at 7. In tag order, descriptor 0 is
// importance, 1 subject, 3 flags, 5 RowId and 6 RowVer.
TEST(TableContext, ChecksTcinfoAndColumns) {
  const auto tcinfo = [](std::function<void(Bytes&)> damage) {
    return [damage](TableSpec& s) { s.damage_tcinfo = damage; };
  };
  // Index and matrix are emptied because the sound table's rows were encoded for another layout
  // and would not fit this one.
  const auto layout_of = [](std::vector<std::uint32_t> tags) {
    return [tags](TableSpec& s) {
      s.layout = TableLayout::for_tags(tags);
      s.index.clear();
      s.matrix.clear();
    };
  };
  // Some of the numbers: 3 columns would need 22 + 3 * 8 = 46 bytes, not 78. A 4-byte cell at
  // offset 24 ends at 28, past the end of the 1-byte cells at 27. A bitmap of one byte has bits 0
  // to 7, so bit 8 lies outside. The tag 0x80000003 sorts after RowId only if tags are compared
  // unsigned; as a signed number it would come first.
  const std::vector<ChangeCase> cases = {
      {"property context heap", [](TableSpec& s) { s.signature = 0xBC; },
       "PST-L005: invalid table context: heap client signature 0xBC, expected 0x7C"},
      {"21 bytes", tcinfo([](Bytes& b) { b.resize(21); }),
       "PST-L005: invalid table context: TCINFO of 21 bytes is invalid"},
      {"wrong type", tcinfo([](Bytes& b) { b[0] = 0x7B; }),
       "PST-L005: invalid table context: TCINFO of 78 bytes is invalid"},
      {"columns that do not fill TCINFO", tcinfo([](Bytes& b) { b[1] = 3; }),
       "PST-L005: invalid table context: TCINFO is 78 bytes for 3 columns"},
      {"TCI_4b below 4", tcinfo([](Bytes& b) { set_u16(b, 2, 2); }),
       "PST-L005: invalid table context: row layout offsets [2, 26, 27, 28] invalid for 7 columns"},
      {"TCI_2b below TCI_4b", tcinfo([](Bytes& b) { set_u16(b, 4, 23); }),
       "PST-L005: invalid table context: row layout offsets [24, 23, 27, 28] invalid for 7 columns"},
      {"bitmap of 2 bytes for 7 columns", tcinfo([](Bytes& b) { set_u16(b, 8, 29); }),
       "PST-L005: invalid table context: row layout offsets [24, 26, 27, 29] invalid for 7 columns"},
      {"bitmap of 1 byte for 9 columns",
       [](TableSpec& s) {
         // RowId and eight 4-byte columns make 36 bytes of cells. Nine existence bits need 2 bytes
         // of bitmap, so an end of 37 leaves it one byte short.
         s.layout = TableLayout::for_tags({kTagLtpRowId, 1 << 16 | 3, 2 << 16 | 3, 3 << 16 | 3, 4 << 16 | 3,
                                           5 << 16 | 3, 6 << 16 | 3, 7 << 16 | 3, 8 << 16 | 3});
         s.layout.end_bm = static_cast<std::uint16_t>(s.layout.end_1b + 1);
         s.index.clear();
         s.matrix.clear();
       },
       "PST-L005: invalid table context: row layout offsets [36, 36, 36, 37] invalid for 9 columns"},
      {"no columns and no bitmap", layout_of({}), "opens"},
      {"repeated tag", tcinfo([](Bytes& b) { set_u32(b, desc(1), kImportance); }),
       "PST-L005: invalid table context: columns not sorted by tag"},
      {"RowId and RowVer swap tags but not cells", tcinfo([](Bytes& b) {
         // Only the tags change places. RowId then has the offset and bit of RowVer, and the error
         // is about its position, not about the order of the descriptors.
         set_u32(b, desc(5), kTagLtpRowVer);
         set_u32(b, desc(6), kTagLtpRowId);
       }),
       "PST-L005: invalid table context: column 0x67F20003 not at its required position"},
      {"tags compare unsigned", layout_of({kTagLtpRowId, kTagLtpRowVer, 0x80000003}), "opens"},
      {"zero width", tcinfo([](Bytes& b) { b[desc(3) + 6] = 0; }),
       "PST-L005: invalid table context: column 0x0E070003 outside the row layout"},
      {"cell past TCI_1b", tcinfo([](Bytes& b) { set_u16(b, desc(3) + 4, 24); }),
       "PST-L005: invalid table context: column 0x0E070003 outside the row layout"},
      {"bit past the bitmap", tcinfo([](Bytes& b) { b[desc(3) + 7] = 8; }),
       "PST-L005: invalid table context: column 0x0E070003 outside the row layout"},
      {"integer 8 bytes wide",
       [](TableSpec& s) {
         // In tag order flags come first, so columns[0] is the one widened. With RowId's 4 bytes
         // the cells end at 12, and the one bitmap byte ends at 13.
         s.layout = TableLayout::for_tags({kTagLtpRowId, kFlags});
         s.layout.columns[0].width = 8;
         s.layout.end_4b = s.layout.end_2b = s.layout.end_1b = 12;
         s.layout.end_bm = 13;
         s.index.clear();
         s.matrix.clear();
       },
       "opens"},  // no row, so no cell to judge (TableContext.ReadsAWiderFixedCellAsItsType)
      {"integer 2 bytes wide", tcinfo([](Bytes& b) { b[desc(3) + 6] = 2; }),
       "PST-L005: invalid table context: column 0x0E070003 is 2 bytes wide, type needs 4"},
      {"string column 8 bytes wide", tcinfo([](Bytes& b) { b[desc(1) + 6] = 8; }),
       "PST-L005: invalid table context: column 0x0037001F is 8 bytes wide, type needs 4"},
      {"string column 2 bytes wide", tcinfo([](Bytes& b) { b[desc(1) + 6] = 2; }),
       "PST-L005: invalid table context: column 0x0037001F is 2 bytes wide, type needs 4"},
      {"RowId at offset 4", tcinfo([](Bytes& b) { set_u16(b, desc(5) + 4, 4); }),
       "PST-L005: invalid table context: column 0x67F20003 not at its required position"},
      {"RowVer on bit 2", tcinfo([](Bytes& b) { b[desc(6) + 7] = 2; }),
       "PST-L005: invalid table context: column 0x67F30003 not at its required position"},
      {"row index of 4-byte keys and 8-byte data", [](TableSpec& s) { s.index_entry_size = 8; },
       "PST-L005: invalid table context: row index BTH must have 4-byte keys and entries"},
      {"row index of 2-byte keys", [](TableSpec& s) { s.index_key_size = 2; },
       "PST-L005: invalid table context: row index BTH must have 4-byte keys and entries"},
      {"row index that does not resolve", tcinfo([](Bytes& b) { set_u32(b, 10, 0x00070020); }),
       "PST-L002: heap ID 0x70020: block 7 does not exist (1 blocks)"},
      {"Row Matrix subnode that is missing", tcinfo([](Bytes& b) { set_u32(b, 14, 0x61); }),
       "PST-L006: value reference 0x61: no such subnode"},
  };
  expect_texts(cases);
}

// Rewrites the descriptors of TCINFO in the order `order` gives: position
// i receives the descriptor that stood at order[i].
std::function<void(Bytes&)> descriptors_in(std::vector<std::size_t> order) {
  return [order](Bytes& b) {
    // Reads from a copy, since writing in place would overwrite descriptors that are still to be
    // moved.
    const Bytes sorted = b;
    for (std::size_t i = 0; i < order.size(); ++i)
      std::copy_n(sorted.begin() + static_cast<std::ptrdiff_t>(desc(order[i])), 8,
                  b.begin() + static_cast<std::ptrdiff_t>(desc(i)));
  };
}

// The sound table's descriptors, sorted by tag: importance, subject, date,
// flags, has-attach, RowId, RowVer.
TEST(TableContext, ReadsDescriptorsInAnyOrder) {
  // The reference for each order below: a shuffled table must give the same columns, rows and cell
  // values.
  const auto sound = open_spec(sound_table());
  ASSERT_TRUE(sound.has_value()) << sound.error();
  const std::vector<std::pair<const char*, std::vector<std::size_t>>> orders = {
      {"reversed", {6, 5, 4, 3, 2, 1, 0}},
      {"row ID and version first, as some writers store them", {5, 6, 2, 0, 1, 3, 4}},
      {"one pair swapped", {0, 1, 3, 2, 4, 5, 6}},
  };
  for (const auto& [name, order] : orders) {
    SCOPED_TRACE(name);
    TableSpec spec = sound_table();
    // Only the descriptors move. The row data stays as it was, so each column must keep its
    // offset, width and bit along with its tag.
    spec.damage_tcinfo = descriptors_in(order);
    auto table = open_spec(spec);
    ASSERT_TRUE(table.has_value()) << table.error();
    EXPECT_EQ(collect_column_tags(table->columns), collect_column_tags(sound->columns));
    ASSERT_EQ(table->rows.size(), sound->rows.size());
    for (std::size_t r = 0; r < table->rows.size(); ++r) {
      EXPECT_EQ(table->rows[r].bytes, sound->rows[r].bytes);
      for (std::size_t c = 0; c < table->columns.size(); ++c) {
        // Each side uses its own columns, so a descriptor whose fields had come apart in sorting
        // would read a different cell.
        EXPECT_EQ(read_row_cell(table->ceb_offset, table->rows[r].bytes, table->columns[c]),
                  read_row_cell(sound->ceb_offset, sound->rows[r].bytes, sound->columns[c]));
      }
    }
  }
}

TEST(TableContext, ShuffledDescriptorsKeepTheirFaults) {
  // Applies the damage after the reversal, so the indexes used in the cases are positions in the
  // reversed array.
  const auto shuffled_then = [](std::function<void(Bytes&)> damage) {
    return [damage](TableSpec& s) {
      s.damage_tcinfo = [damage](Bytes& b) {
        descriptors_in({6, 5, 4, 3, 2, 1, 0})(b);
        damage(b);
      };
    };
  };
  // After the reversal, descriptor i holds the column of tag rank 6 - i.
  const std::vector<ChangeCase> cases = {
      {"repeated tag", shuffled_then([](Bytes& b) { set_u32(b, desc(0), kImportance); }),
       "PST-L005: invalid table context: columns not sorted by tag"},
      {"cell past TCI_1b", shuffled_then([](Bytes& b) { set_u16(b, desc(3) + 4, 24); }),
       "PST-L005: invalid table context: column 0x0E070003 outside the row layout"},
      {"bit past the bitmap", shuffled_then([](Bytes& b) { b[desc(3) + 7] = 8; }),
       "PST-L005: invalid table context: column 0x0E070003 outside the row layout"},
      {"RowId at offset 4", shuffled_then([](Bytes& b) { set_u16(b, desc(1) + 4, 4); }),
       "PST-L005: invalid table context: column 0x67F20003 not at its required position"},
  };
  expect_texts(cases);
}

TEST(TableContext, JudgesTheOrderOfDescriptors) {
  // The row index and matrix IDs can be 0 because judging the order looks at the header and
  // descriptors and follows neither.
  const Bytes sorted = fixtures::encode_tcinfo(sound_table().layout, 0, 0);
  const auto changed = [&](std::function<void(Bytes&)> change) {
    Bytes b = sorted;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes tcinfo;
    ColumnOrder order;
  };
  // In order means strictly ascending, so a repeated tag counts as out of order. A count of 8
  // would need 22 + 8 * 8 = 86 bytes, so the 78 bytes present are not taken for a table.
  const std::vector<Case> cases = {
      {"sorted", sorted, ColumnOrder::InOrder},
      {"reversed", changed(descriptors_in({6, 5, 4, 3, 2, 1, 0})), ColumnOrder::OutOfOrder},
      {"repeated tag", changed([](Bytes& b) { set_u32(b, desc(1), kImportance); }), ColumnOrder::OutOfOrder},
      {"no columns", fixtures::encode_tcinfo(TableLayout::for_tags({}), 0, 0), ColumnOrder::InOrder},
      {"too short", changed([](Bytes& b) { b.resize(21); }), ColumnOrder::NotATable},
      {"not TCINFO", changed([](Bytes& b) { b[0] = 0xB5; }), ColumnOrder::NotATable},
      {"count that does not fit", changed([](Bytes& b) { b[1] = 8; }), ColumnOrder::NotATable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcinfo_column_order(c.tcinfo), c.order);
    // The same TCINFO as the root of a table heap, judged from its first block.
    for (bool wide : {false, true}) {
      HeapWriter heap(kTableContextSignature, wide);
      heap.set_user_root(heap.allocate(c.tcinfo));
      EXPECT_EQ(first_block_column_order(heap.finish().front(), wide), c.order);
    }
  }
}

TEST(TableContext, FirstBlockTellsWhatItCannotJudge) {
  // Reversed descriptors are used throughout, so an answer of OutOfOrder would show that the
  // TCINFO had been reached where it should not have been.
  const Bytes reversed = [] {
    Bytes b = fixtures::encode_tcinfo(sound_table().layout, 0, 0);
    descriptors_in({6, 5, 4, 3, 2, 1, 0})(b);
    return b;
  }();
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide);
    // The root is allocated in the second block. The first block alone can only say that the
    // TCINFO is elsewhere, while resolving the root through the whole heap finds it and its order.
    HeapWriter later(kTableContextSignature, wide);
    later.allocate(Bytes{1, 2, 3});
    later.next_block();
    later.set_user_root(later.allocate(reversed));
    const std::vector<Bytes> blocks = later.finish();
    EXPECT_EQ(first_block_column_order(blocks.front(), wide), ColumnOrder::Elsewhere);
    const HeapOnNode heap = later.open();
    EXPECT_EQ(tcinfo_column_order(resolve_hid(heap, heap.user_root()).value()), ColumnOrder::OutOfOrder);

    // The root holds a well-formed TCINFO, yet the client signature already rules the heap out as
    // a table.
    HeapWriter property_context(0xBC, wide);
    property_context.set_user_root(property_context.allocate(reversed));
    EXPECT_EQ(first_block_column_order(property_context.finish().front(), wide), ColumnOrder::NotATable);

    HeapWriter dangling(kTableContextSignature, wide);
    dangling.allocate(reversed);
    dangling.set_user_root(0x40);  // allocation 2 of 1
    EXPECT_EQ(first_block_column_order(dangling.finish().front(), wide), ColumnOrder::NotATable);
    // Spoils a copy of the block. The page map is needed to find the root's allocation, so without
    // it there is no TCINFO to judge.
    Bytes broken_map = dangling.finish().front();
    broken_map[0] = 0xFF;  // ibHnpm past the block
    EXPECT_EQ(first_block_column_order(broken_map, wide), ColumnOrder::NotATable);
    // A block of three bytes ends before the client signature, so it must be turned down on its
    // length.
    EXPECT_EQ(first_block_column_order(Bytes{0, 0, 0xEC}, wide), ColumnOrder::NotATable);
  }
}

TEST(TableContext, EmptyRowIndexStillReadsTheRowMatrix) {
  TableSpec spec = sound_table();
  // Without row IDs no row is returned, although the matrix still holds three. The IDs in the row
  // data do not add rows by themselves.
  spec.index.clear();
  auto table = open_spec(spec);
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_TRUE(table->rows.empty());

  // The allocation index starts at bit 5 of a heap ID: 0x80 >> 5 = 4. The matrix is resolved even
  // when no row will be taken from it, so its fault is still reported.
  spec.damage_tcinfo = [](Bytes& b) { set_u32(b, 14, 0x00000080); };  // allocation 4 of 3
  EXPECT_EQ(open_text(spec), "PST-L002: heap ID 0x80: index 4 outside 1..3");
}

TEST(TableContext, ChecksTheRowIndexAgainstTheRows) {
  // Three rows allow the indexes 0 to 2, each used once. In the last case the matrix shrinks from
  // 3 * 28 = 84 bytes to 83, which leaves two whole rows, so index 2 no longer exists.
  const std::vector<ChangeCase> cases = {
      {"index past the rows", [](TableSpec& s) { s.index[0x300] = 3; },
       "PST-L005: invalid table context: row 0x300 has invalid or repeated index 3 (3 rows)"},
      {"repeated index", [](TableSpec& s) { s.index[0x300] = 1; },
       "PST-L005: invalid table context: row 0x300 has invalid or repeated index 1 (3 rows)"},
      {"row data naming another row",
       [](TableSpec& s) {
         // Row 1 of the matrix carries the ID 0x200, so an index that leads there from 0x100
         // contradicts the row itself.
         s.index = {{0x100, 1}};
       },
       "PST-L005: invalid table context: row index says 0x100, row data says 0x200"},
      {"partial row at the end is no row", [](TableSpec& s) { s.matrix[0].pop_back(); },
       "PST-L005: invalid table context: row 0x300 has invalid or repeated index 2 (2 rows)"},
  };
  expect_texts(cases);
}

TEST(TableContext, SortsRowsByTheirIndex) {
  TableSpec spec = sound_table();
  // Row IDs in the reverse order of their rows.
  Bytes& m = spec.matrix[0];
  const std::size_t size = spec.layout.end_bm;
  // The row ID is the first field of a row, at offset 0. It has to change together with the index,
  // or the check that the two agree would refuse the table.
  for (std::uint32_t i = 0; i < 3; ++i) set_u32(m, i * size, 0x300 - 0x100 * i);
  spec.index = {{0x100, 2}, {0x200, 1}, {0x300, 0}};
  auto table = open_spec(spec);
  ASSERT_TRUE(table.has_value()) << table.error();
  // The row IDs come out descending: rows are ordered by their place in the matrix, not by the
  // keys of the row index.
  EXPECT_EQ(table->rows[0].row_id, 0x300u);
  EXPECT_EQ(table->rows[2].row_id, 0x100u);
}

TEST(TableContext, RowLimit) {
  // The limit is inclusive: two rows pass with a limit of 2 and fail with a limit of 1.
  EXPECT_EQ(open_text(sound_table(2), 2), "opens");
  EXPECT_EQ(open_text(sound_table(2), 1), "PST-N011: more than 1 table rows");
  EXPECT_EQ(open_text(sound_table(3), 0), "PST-N011: more than 0 table rows");
}

// A table of `rows` rows of `row_size` bytes whose Row Matrix sits in a
// subnode: blocks of the layout's largest size, the last one shorter.
TableSpec subnode_table(std::size_t row_size, std::size_t rows_count, std::uint16_t max_block_data) {
  TableSpec spec;
  // RowId, then int32 columns, then int16 and boolean columns to reach the size.
  std::vector<std::uint32_t> tags{kTagLtpRowId};
  // Counts the bytes of cells so far, starting with RowId's 4. The "+ 1" in both loops keeps a
  // byte for the bitmap, so the size must be reached with eight columns at most. For 16: two int32
  // columns bring it to 12, three booleans to 15, and the bitmap makes 16.
  std::size_t cells = 4;
  for (std::uint32_t id = 1; cells + 4 + 1 < row_size; ++id, cells += 4) tags.push_back(id << 16 | 0x0003);
  for (std::uint32_t id = 0x100; cells + 1 < row_size; ++id, ++cells) tags.push_back(id << 16 | 0x000B);
  spec.layout = TableLayout::for_tags(tags);
  // Checks the helper itself, since the block counts in the tests rest on the row having exactly
  // this size.
  EXPECT_EQ(spec.layout.end_bm, row_size);

  spec.matrix_in_subnode = true;
  spec.max_block_data = max_block_data;
  std::vector<Bytes> rows;
  for (std::uint32_t i = 0; i < rows_count; ++i) {
    // No cells are given, so a row carries little more than its ID, which is enough to check that
    // the right row was found.
    rows.push_back(fixtures::encode_row(spec.layout, 0x1000 + i, std::vector<std::optional<Bytes>>(tags.size())));
    spec.index[0x1000 + i] = i;
  }
  spec.matrix = fixtures::row_matrix_blocks(rows, max_block_data);
  return spec;
}

TEST(TableContext, RowMatrixAcrossSubnodeBlocks) {
  struct Case {
    std::size_t row_size, rows;
    std::uint16_t max_block_data;
    std::size_t blocks;
  };
  // 8,176 = 16 x 511: a first block exactly full of rows; 20 x 408 leaves
  // 16 bytes of the first block unused.
  const std::vector<Case> cases = {
      {16, 511, fixtures::kMaxBlockData512, 1}, {16, 512, fixtures::kMaxBlockData512, 2},
      {20, 600, fixtures::kMaxBlockData512, 2}, {20, 1000, fixtures::kMaxBlockData512, 3},
      {20, 3500, fixtures::kMaxBlockData4k, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::size_t>{c.row_size, c.rows}));
    const TableSpec spec = subnode_table(c.row_size, c.rows, c.max_block_data);
    ASSERT_EQ(spec.matrix.size(), c.blocks);
    // A block that is followed by another has the full size even where rows do not fill it; a
    // single block ends with its last row.
    EXPECT_EQ(spec.matrix.front().size(), c.blocks > 1 ? c.max_block_data : c.rows * c.row_size);
    auto table = open_spec(spec);
    ASSERT_TRUE(table.has_value()) << table.error();
    ASSERT_EQ(table->rows.size(), c.rows);
    for (std::uint32_t i = 0; i < c.rows; ++i) {
      // Row i is found by division: with 408 rows a block, row 500 is row 92 of the second block.
      // Treating the unused 16 bytes as the start of a row would shift the IDs from row 408 on.
      ASSERT_EQ(table->rows[i].row_id, 0x1000 + i);
      ASSERT_EQ(table->rows[i].row_index, i);
    }
  }
}

TEST(TableContext, RowMatrixBlocksMustBeFullButTheLast) {
  TableSpec spec = subnode_table(20, 600, fixtures::kMaxBlockData512);
  // 8,000 bytes still hold 400 whole rows, but finding a row by its number relies on the blocks
  // before it being full.
  spec.matrix[0].resize(8000);
  EXPECT_EQ(open_text(spec), "PST-L005: invalid table context: a Row Matrix block other than the last is not full");

  // One block of 8,176 bytes holds 408 rows of 20 bytes, 16 bytes left over.
  spec = subnode_table(20, 408, fixtures::kMaxBlockData512);
  // The resize adds 16 zero bytes after 408 * 20 = 8,160. They are too few for a row, so index 408
  // stays out of range.
  spec.matrix[0].resize(8176);
  spec.index[0x5000] = 408;
  EXPECT_EQ(open_text(spec),
            "PST-L005: invalid table context: row 0x5000 has invalid or repeated index 408 (408 rows)");
}

TEST(TableContext, ReadsCells) {
  const TableSpec spec = sound_table();
  auto table = open_spec(spec);
  ASSERT_TRUE(table.has_value()) << table.error();
  const auto& layout = spec.layout;
  // The layout's column number also fits the opened table, because both list their columns by tag.
  const auto cell = [&](std::size_t row, std::uint32_t tag) {
    return read_row_cell(table->ceb_offset, table->rows[row].bytes, table->columns[layout.column(tag)]);
  };
  EXPECT_EQ(cell(0, kHasAttach), CellValue(cell::Inline{{1}}));
  EXPECT_EQ(cell(1, kHasAttach), CellValue(cell::Absent{}));
  EXPECT_EQ(cell(1, kFlags), CellValue(cell::Inline{{1, 0, 0, 0}}));
  // Row 2 has 0x20 + 2 * 0x20 = 0x60 in its subject. For a string the cell gives a reference to
  // the value and not inline bytes.
  EXPECT_EQ(cell(2, kSubject), CellValue(cell::Reference{0x60}));
  EXPECT_EQ(cell(0, kTagLtpRowId), CellValue(cell::Inline{{0x00, 0x01, 0, 0}}));
  EXPECT_EQ(cell(0, kDate), CellValue(cell::Absent{}));

  // Bit 0 is the most significant bit of the first bitmap byte.
  const ColumnDesc first{.tag = 0x0001000B, .offset = 4, .width = 1, .ceb_bit = 0};
  // Bit 9 is in the second bitmap byte, 9 / 8 = 1, at position 9 % 8 = 1 from the top: 0x80 >> 1 =
  // 0x40.
  const ColumnDesc ninth{.tag = 0x0002000B, .offset = 5, .width = 1, .ceb_bit = 9};
  const Bytes row{0, 0, 0, 0, 7, 8, 0x80, 0x40};
  EXPECT_EQ(read_row_cell(6, row, first), CellValue(cell::Inline{{7}}));
  EXPECT_EQ(read_row_cell(6, row, ninth), CellValue(cell::Inline{{8}}));
  // The bitmap is now inverted, with all bits set except the two in question, so reading a
  // neighbouring bit would make the cells look present.
  EXPECT_EQ(read_row_cell(6, Bytes{0, 0, 0, 0, 7, 8, 0x7F, 0xBF}, first), CellValue(cell::Absent{}));
  EXPECT_EQ(read_row_cell(6, Bytes{0, 0, 0, 0, 7, 8, 0x7F, 0xBF}, ninth), CellValue(cell::Absent{}));
}

// A fixed-width column given a wider cell, as some writers store a 4-byte
// integer in 8 bytes: the value is the cell's first bytes, read when the rest
// is zero (the value copied into a cleared cell) or a negative integer's sign
// (the value widened), and refused otherwise. A cell whose existence bit is clear is not judged.
TEST(TableContext, ReadsAWiderFixedCellAsItsType) {
  struct Case {
    const char* name;
    std::optional<Bytes> flags;  // the 8-byte cell; none: absent
    const char* text;
    std::optional<Bytes> read;  // what the cell reads as
  };
  const std::vector<Case> cases = {
      {"zeros past the value", Bytes{1, 2, 3, 4, 0, 0, 0, 0}, "opens", Bytes{1, 2, 3, 4}},
      {"a negative value's sign", Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "opens",
       Bytes{0xFE, 0xFF, 0xFF, 0xFF}},
      {"a negative value, zeros past it", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, "opens",
       Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
      {"ones past a positive value", Bytes{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       "PST-L005: invalid table context: column 0x0E070003 is 8 bytes wide, type needs 4; row 0x200 holds more "
       "than its 4 bytes",
       std::nullopt},
      {"a 64-bit value", Bytes{0, 0, 0, 0, 1, 0, 0, 0},
       "PST-L005: invalid table context: column 0x0E070003 is 8 bytes wide, type needs 4; row 0x200 holds more "
       "than its 4 bytes",
       std::nullopt},
      {"absent", std::nullopt, "opens", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableSpec spec;
    // Written by hand to give the flags a cell of 8 bytes, twice what their type needs. The cells
    // lie at 0 to 4, 4 to 8 and 8 to 16, and the list stays in tag order with the flags first.
    spec.layout.columns = {{.tag = kFlags, .offset = 8, .width = 8, .ceb_bit = 2},
                           {.tag = kTagLtpRowId, .offset = 0, .width = 4, .ceb_bit = 0},
                           {.tag = kTagLtpRowVer, .offset = 4, .width = 4, .ceb_bit = 1}};
    spec.layout.end_4b = spec.layout.end_2b = spec.layout.end_1b = 16;
    spec.layout.end_bm = 17;
    Bytes matrix;
    for (std::uint32_t id : {0x100u, 0x200u}) {
      std::vector<std::optional<Bytes>> cells(3);
      cells[1] = le_bytes(id, 4);
      cells[2] = le_bytes(1, 4);
      // The first row is sound; the second holds the case's cell, stored
      // with garbage past its value when absent.
      cells[0] = id == 0x100 ? Bytes{9, 0, 0, 0, 0, 0, 0, 0} : c.flags;
      Bytes row = fixtures::encode_row(spec.layout, id, cells);
      // Put in after encoding, at the flags' offset. These bytes would be refused if they were
      // judged, so the table opens only if the cleared existence bit is looked at first.
      if (!cells[0]) std::fill_n(row.begin() + 8, 8, 0xEE);
      matrix.insert(matrix.end(), row.begin(), row.end());
      spec.index[id] = id / 0x100 - 1;
    }
    spec.matrix = {matrix};
    auto table = open_spec(spec);
    ASSERT_EQ(table ? "opens" : table.error().to_string(), c.text);
    // For the refused cases the error text is all there is to check.
    if (!table) continue;
    // Every reader sees the column as its type's width.
    const ColumnDesc& flags = table->columns[0];
    EXPECT_EQ(flags.tag, kFlags);
    // Opening narrows the column from the stored 8 bytes to 4, so code that reads cells later
    // needs no special case for wide ones.
    EXPECT_EQ(flags.width, 4);
    EXPECT_EQ(read_row_cell(table->ceb_offset, table->rows[0].bytes, flags), CellValue(cell::Inline{{9, 0, 0, 0}}));
    const CellValue second = read_row_cell(table->ceb_offset, table->rows[1].bytes, flags);
    // `read` is empty in the case whose cell is absent, and then the cell must read as absent, not
    // as zeros or as the garbage behind it.
    EXPECT_EQ(second, c.read ? CellValue(cell::Inline{*c.read}) : CellValue(cell::Absent{}));
  }
}

TEST(TableContext, CellWidthsByType) {
  for (std::uint16_t t : {0x0002}) EXPECT_EQ(required_cell_width(t), 2u);
  // Four bytes hold either a value of that size or a reference to data stored elsewhere. Strings,
  // binary values, multiple values and type 0x0048 take the second form.
  for (std::uint16_t t : {0x0003, 0x0004, 0x000A, 0x001F, 0x001E, 0x0102, 0x101F, 0x0048}) {
    EXPECT_EQ(required_cell_width(t), 4u) << t;
  }
  for (std::uint16_t t : {0x0005, 0x0006, 0x0007, 0x0014, 0x0040}) EXPECT_EQ(required_cell_width(t), 8u) << t;
  EXPECT_EQ(required_cell_width(0x000B), 1u);
  for (std::uint16_t t : {0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x000A, 0x000B, 0x0014, 0x0040}) {
    EXPECT_TRUE(is_fixed_width_type(t)) << t;
  }
  // 0x0048 and 0x1003 have elements of known size, but their cells hold a reference, so they do
  // not count as fixed-width here.
  for (std::uint16_t t : {0x0001, 0x0008, 0x000D, 0x001E, 0x001F, 0x0048, 0x0102, 0x1003}) {
    EXPECT_FALSE(is_fixed_width_type(t)) << t;
  }
}

}  // namespace
}  // namespace pst
