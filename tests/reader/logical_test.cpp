/*
 * Builds small PST files in memory and checks how read_logical_node turns a node's data and
 * subnode blocks into properties or table rows, and how it fails. The fixture's pc and tc write a
 * heap into the shared image and return its block ID; read opens that image on first use and keeps
 * the file, so every block must be stored before the first read. Results go through outcome when a
 * test wants the text, or through form_of when it wants the content. Separate tests cover
 * RowCells, the packed form of a row, and the texts of CopyError.
 */
#include <gtest/gtest.h>

#include "../format/images.h"
#include "pst/format/ndb/crypt.h"
#include "pst/reader/logical.h"

namespace pst {
namespace {

using fixtures::HeapWriter;
using fixtures::le_bytes;
using fixtures::NdbImage;
using fixtures::PcValue;
using fixtures::TableLayout;
using Cell = std::optional<Bytes>;

// The low five bits of 0x41 are 1, not 0, so a value reference holding it names a subnode and not
// an item on the heap.
constexpr std::uint32_t kValueSubnode = 0x41;

// Success and failure both become one string, so a case can state its full error text, code and
// details included.
std::string outcome(const tl::expected<LogicalNode, CopyError>& node) { return node ? "ok" : node.error().to_string(); }

// The node in the form `Form`, or an empty one and a failure.
template <class Form>
Form form_of(const tl::expected<LogicalNode, CopyError>& node) {
  // An ASSERT macro cannot be used here because the function returns a value. The comma operator
  // records a failure that does not stop the test, then returns an empty form, so the caller's
  // comparisons still run.
  if (!node) return ADD_FAILURE() << node.error(), Form{};
  const auto* form = std::get_if<Form>(&*node);
  if (!form) return ADD_FAILURE() << "the node has the other form", Form{};
  return *form;
}
const auto properties_of = form_of<logical::Properties>;
const auto table_of = form_of<logical::Table>;

// One file with the nodes a test lays out, read through their block IDs. The
// file is laid out at the first read: a test makes all its nodes before.
class LogicalNodes : public ::testing::Test {
 protected:
  // Data of a property context node; `fill` makes the entries.
  std::uint64_t pc(const std::function<std::vector<PcValue>(HeapWriter&)>& fill, std::uint8_t signature = 0xBC) {
    // The signature is the heap's type byte. Any value but 0xBC gives a heap with the same content
    // that claims to be something else, which the failure test uses.
    HeapWriter heap = fixtures::heap_for(image_, signature);
    // fill runs before write_pc is entered, so the values it allocates are on the heap and their
    // references known when the entries are written.
    fixtures::write_pc(heap, fill(heap));
    return fixtures::store_blocks(image_, heap.finish());
  }

  // Data of a table context node of `tags` and `rows` (row ID, cells), its
  // Row Matrix in the heap; `fill` allocates referenced values first.
  std::uint64_t tc(const std::vector<std::uint32_t>& tags,
                   const std::function<std::vector<std::pair<std::uint32_t, std::vector<Cell>>>(HeapWriter&)>& fill) {
    const TableLayout layout = TableLayout::for_tags(tags);
    HeapWriter heap = fixtures::heap_for(image_, 0x7C);
    Bytes matrix;
    std::vector<std::pair<Bytes, Bytes>> index;
    // Each index entry maps a 4-byte row ID to the row's position in the matrix, counted from 0 in
    // the order fill gives the rows.
    std::uint32_t position = 0;
    for (const auto& [id, cells] : fill(heap)) {
      const Bytes row = fixtures::encode_row(layout, id, cells);
      matrix.insert(matrix.end(), row.begin(), row.end());
      index.emplace_back(le_bytes(id, 4), le_bytes(position++, 4));
    }
    const std::uint32_t row_index = fixtures::write_bth(heap, 4, 4, index);
    // A table without rows gets reference 0 in place of an empty allocation. The table's header
    // comes last, since it stores the references of both the row index and the matrix.
    const std::uint32_t rows = matrix.empty() ? 0 : heap.allocate(matrix);
    heap.set_user_root(heap.allocate(fixtures::encode_tcinfo(layout, row_index, rows)));
    return fixtures::store_blocks(image_, heap.finish());
  }

  // The options apply to this read alone; the file itself is opened once, without them. A failure
  // to open comes back as a CopyError, like a failure to read.
  tl::expected<LogicalNode, CopyError> read(std::uint64_t bid_data, std::uint64_t bid_sub = 0,
                                            const OpenOptions& options = make_open_options()) {
    if (!file_) {
      image_.node(0x21, bid_data);  // a node for the node B-tree; reads go by block IDs
      file_ = image_.open();
      if (!*file_) return tl::unexpected(CopyError((*file_).error()));
    }
    return read_logical_node(**file_, bid_data, bid_sub, options);
  }

  NdbImage image_{23, kCryptPermute};
  std::optional<Result<PstFile>> file_;
};

TEST_F(LogicalNodes, PropertiesWithInlineAndReferencedValues) {
  // 10,000 bytes do not fit in one block, which holds at most 8,176 bytes of data here, so the
  // value spans two blocks of 8,176 and 1,824 bytes and must come back joined.
  const Bytes big(10'000, 0x5A);
  const std::uint64_t big_data =
      fixtures::store_blocks(image_, {Bytes(big.begin(), big.begin() + 8176), Bytes(big.begin() + 8176, big.end())});
  const std::uint64_t subnodes = image_.slblock({{kValueSubnode, big_data}});
  // The third field is the value itself for types of up to four bytes, and otherwise a reference:
  // to a heap item, to a subnode, or 0 for no data.
  const std::uint64_t data = pc([](HeapWriter& h) {
    return std::vector<PcValue>{
        {0x0002, 0x0002, 0xFFFF1234},
        {0x0003, 0x0003, 0x11223344},
        {0x0004, 0x0004, 0x3F800000},
        {0x000A, 0x000A, 0x80004005},
        {0x000B, 0x000B, 0x00000001},
        {0x0014, 0x0014, h.allocate(le_bytes(7, 8))},
        {0x0037, 0x001F, h.allocate(Bytes{'H', 0, 'i', 0})},
        {0x0FF9, 0x0102, 0},
        {0x1000, 0x0102, kValueSubnode},
    };
  });
  const auto node = properties_of(read(data, subnodes));
  // Values come first here, then ID and type. An inline value is cut to its type's width in
  // little-endian order: 0xFFFF1234 as a two-byte integer gives 34 12 and drops the upper half,
  // and a boolean keeps one byte.
  const std::vector<LogicalProperty> expected = {
      {{0x34, 0x12}, 0x0002, 0x0002},
      {{0x44, 0x33, 0x22, 0x11}, 0x0003, 0x0003},
      {{0x00, 0x00, 0x80, 0x3F}, 0x0004, 0x0004},
      {{0x05, 0x40, 0x00, 0x80}, 0x000A, 0x000A},
      {{0x01}, 0x000B, 0x000B},
      {le_bytes(7, 8), 0x0014, 0x0014},
      {{'H', 0, 'i', 0}, 0x0037, 0x001F},
      {{}, 0x0FF9, 0x0102},  // HNID 0: present, empty
      {big, 0x1000, 0x0102},
  };
  EXPECT_EQ(node.properties, expected);
}

TEST_F(LogicalNodes, TablesCopyEveryCell) {
  const std::uint64_t subnodes = image_.slblock({{kValueSubnode, image_.data(Bytes{'s', 'u', 'b'})}});
  // The row ID tag is given first but comes back as the last column: cells follow the layout's
  // order, not the order of this list.
  const std::vector<std::uint32_t> tags = {kTagLtpRowId, 0x0037001F, 0x0E070003};
  const std::uint64_t data = tc(tags, [](HeapWriter& h) {
    const std::uint32_t subject = h.allocate(Bytes{'a', 0});
    return std::vector<std::pair<std::uint32_t, std::vector<Cell>>>{
        // Cells in the layout's column order: 0x0037001F, 0x0E070003, RowId.
        {0x10, {le_bytes(subject, 4), le_bytes(5, 4), le_bytes(0x10, 4)}},
        {0x20, {le_bytes(kValueSubnode, 4), std::nullopt, le_bytes(0x20, 4)}},
        {0x30, {le_bytes(0, 4), le_bytes(6, 4), std::nullopt}},
    };
  });
  const std::uint64_t empty =
      tc(tags, [](HeapWriter&) { return std::vector<std::pair<std::uint32_t, std::vector<Cell>>>{}; });
  const auto table = table_of(read(data, subnodes));
  EXPECT_EQ(table.columns, (std::vector<std::uint32_t>{0x0037001F, 0x0E070003, kTagLtpRowId}));
  // A reference of 0 gives an empty cell, while a cell marked absent gives nullopt. The last row
  // keeps its ID 0x30 although its row ID cell is absent.
  const std::vector<LogicalRow> expected = {
      {{Bytes{'a', 0}, le_bytes(5, 4), le_bytes(0x10, 4)}, 0x10},
      {{Bytes{'s', 'u', 'b'}, std::nullopt, le_bytes(0x20, 4)}, 0x20},
      {{Bytes{}, le_bytes(6, 4), std::nullopt}, 0x30},
  };
  EXPECT_EQ(table.rows, expected);

  const auto none = table_of(read(empty));
  EXPECT_EQ(none.columns.size(), 3u);
  EXPECT_TRUE(none.rows.empty());
}

TEST_F(LogicalNodes, FailuresComeAsTheyCame) {
  const std::uint64_t missing_subnode = pc([](HeapWriter&) {
    return std::vector<PcValue>{{0x1000, 0x0102, kValueSubnode}};
  });
  const std::uint64_t other_heap = pc([](HeapWriter&) { return std::vector<PcValue>{}; }, 0xB5);
  // This subnode tree is valid but holds only 0x61, so looking up 0x41 fails in it just as it does
  // with no tree at all.
  const std::uint64_t subnodes = image_.slblock({{0x61, image_.data(Bytes{1})}});
  const std::uint64_t table = tc({kTagLtpRowId}, [](HeapWriter&) {
    return std::vector<std::pair<std::uint32_t, std::vector<Cell>>>{{1, {std::nullopt}}, {2, {std::nullopt}}};
  });
  OpenOptions one_row = make_open_options();
  // The table has two rows, one more than this allows. The last check reads the same table with
  // the default options to show that only the limit stops it.
  one_row.max_table_rows = 1;

  EXPECT_EQ(outcome(read(missing_subnode)), "PST-L006: value reference 0x41: no such subnode");
  EXPECT_EQ(outcome(read(missing_subnode, subnodes)), "PST-L006: value reference 0x41: no such subnode");
  EXPECT_EQ(outcome(read(0)), "PST-L001: invalid heap: no data blocks");
  EXPECT_EQ(outcome(read(0, subnodes)), "PST-L001: invalid heap: no data blocks");
  EXPECT_EQ(outcome(read(other_heap)), "cannot copy: heap type 0xB5, expected a property or table context");
  // Block IDs of the data and of the subnode tree are looked up separately. 0x9992 has the bit
  // that marks internal blocks, as subnode blocks are; 0x9990 does not.
  EXPECT_EQ(outcome(read(0x9990)), "PST-N012: block 0x9990 not in block B-tree");
  EXPECT_EQ(outcome(read(missing_subnode, 0x9992)), "PST-N012: block 0x9992 not in block B-tree");
  EXPECT_EQ(outcome(read(table, 0, one_row)), "PST-N011: more than 1 table rows");
  EXPECT_EQ(outcome(read(table)), "ok");
}

TEST_F(LogicalNodes, ReferencedValuesShareOneLimit) {
  // Six and four bytes by reference, and inline values that never count.
  const std::uint64_t properties = pc([](HeapWriter& h) {
    return std::vector<PcValue>{{0x0003, 0x0003, 1},
                                {0x1000, 0x0102, h.allocate(Bytes(6))},
                                {0x1001, 0x0102, h.allocate(Bytes(4))},
                                {0x1002, 0x000B, 1}};
  });
  const std::uint64_t inline_table = tc({kTagLtpRowId, 0x0E070003}, [](HeapWriter&) {
    std::vector<std::pair<std::uint32_t, std::vector<Cell>>> rows;
    for (std::uint32_t id = 1; id <= 50; ++id) rows.push_back({id, {le_bytes(id, 4), le_bytes(id, 4)}});
    return rows;
  });
  const auto limited = [](std::uint64_t limit) {
    OpenOptions options = make_open_options();
    options.max_node_data = limit;
    return options;
  };
  // The limit is inclusive and applies to the sum: 6 + 4 = 10 passes at 10 and fails at 9, though
  // neither value alone exceeds 9.
  EXPECT_EQ(outcome(read(properties, 0, limited(10))), "ok");
  EXPECT_EQ(outcome(read(properties, 0, limited(9))), "PST-N018: values of one node of 10 bytes exceeds limit 9");
  // Fifty rows of two 4-byte cells are 400 bytes, yet pass a limit of 0 because none is stored by
  // reference.
  EXPECT_EQ(outcome(read(inline_table, 0, limited(0))), "ok");
}

TEST_F(LogicalNodes, SubnodesReadLikeNodes) {
  // An attachment-like subnode that is a property context of its own.
  const std::uint64_t inner = pc([](HeapWriter& h) {
    return std::vector<PcValue>{{0x3701, 0x0102, h.allocate(Bytes{'x'})}};
  });
  // The low five bits of 0x8025 are 0x05, the type of an attachment. The tree entry and the direct
  // read below use the same data block ID.
  const std::uint64_t subnodes = image_.slblock({{0x8025, inner}});
  const std::uint64_t outer = pc([](HeapWriter&) { return std::vector<PcValue>{{0x0E07, 0x0003, 0}}; });
  auto message = read(outer, subnodes);
  ASSERT_EQ(properties_of(message).properties.size(), 1u);  // its subnodes are not read
  EXPECT_EQ(properties_of(read(inner)).properties, (std::vector<LogicalProperty>{{{'x'}, 0x3701, 0x0102}}));
}

// A row's cells are packed: an absent cell, an empty one and one with bytes
// must stay apart wherever they sit, and two rows are equal only cell for cell.
TEST(RowCells, KeepEachCellApartInItsPlace) {
  // The rows cover no cells at all, absent and empty cells in first, middle and last place, and a
  // long cell after short ones.
  const std::vector<std::vector<Cell>> rows = {
      {},
      {std::nullopt},
      {Bytes{}},
      {Bytes{1, 2, 3}, std::nullopt, Bytes{}, Bytes{4}},
      {std::nullopt, Bytes{}, std::nullopt, Bytes(5000, 7)},
  };
  for (const std::vector<Cell>& cells : rows) {
    SCOPED_TRACE(cells.size());
    RowCells packed;
    packed.reserve(cells.size());
    for (const Cell& cell : cells) packed.push_back(cell);
    ASSERT_EQ(packed.size(), cells.size());
    std::size_t i = 0;
    for (const RowCells::Cell cell : packed) {
      // Presence is asserted first, because the comparison below dereferences both cells.
      ASSERT_EQ(cell.has_value(), cells[i].has_value()) << i;
      if (cell) {
        EXPECT_EQ(Bytes(cell->begin(), cell->end()), *cells[i]) << i;
      }
      // Access by index must agree with iteration, which reaches the same cell by stepping through
      // the row.
      EXPECT_EQ(packed[i].has_value(), cell.has_value());
      ++i;
    }
    EXPECT_EQ(i, cells.size());
    // A row filled cell by cell must equal one built from the whole vector at once.
    EXPECT_EQ(packed, RowCells(cells));
  }
  EXPECT_NE(RowCells({std::nullopt}), RowCells({Bytes{}}));
  // Both rows hold the bytes 1, 2, 3 in two cells; only the boundary between the cells differs, so
  // comparing the joined bytes would not be enough.
  EXPECT_NE(RowCells({Bytes{1}, Bytes{2, 3}}), RowCells({Bytes{1, 2}, Bytes{3}}));
  EXPECT_NE(RowCells({Bytes{1}, std::nullopt}), RowCells({Bytes{1}}));
}

// A format error keeps its own code and text, while a reason given as CannotCopy has no code and
// gets a prefix.
TEST(CopyError, TextsAreTheFormatErrorsOrTheReason) {
  EXPECT_EQ(CopyError(PstError(err::NotPst{})).to_string(), "PST-H001: not a PST file (signature !BDN missing)");
  EXPECT_EQ(CopyError(CopyError::CannotCopy{"why"}).to_string(), "cannot copy: why");
}

}  // namespace
}  // namespace pst
