// What the writer refuses, and how: a coded error, never a crash, and no
// file left that could pass for a store.
#include <gtest/gtest.h>

#include <fstream>

#include "../builder-tests/external.h"
#include "pst/writer/store_writer.h"

namespace pst::writer {
namespace {

// Hands the writer input it must turn down and checks the error code each time. The parameterised
// cases each pass one malformed message to add_message, then show that the same writer still takes
// a good one and finishes. Separate tests cover the output path, unknown folders, a second
// finish() and a subnode count over the limit. The small builders assemble properties, tables and
// nodes just as given, without sorting or checking, so that a case can hold invalid ones.
LogicalProperty prop(std::uint16_t id, std::uint16_t type, std::vector<std::uint8_t> value) {
  return {.value = std::move(value), .prop_id = id, .prop_type = type};
}

// Widens each char to two bytes, low byte first, which is correct UTF-16 for ASCII names: "m"
// becomes 6D 00. No terminator is added.
logical::Properties named(std::string_view name) {
  std::vector<std::uint8_t> utf16;
  for (char c : name) utf16.insert(utf16.end(), {static_cast<std::uint8_t>(c), 0});
  return {.properties = {prop(0x3001, 0x001F, utf16)}};
}

NodeTree message_of(logical::Properties props) { return {.nid = 0, .node = std::move(props), .subnodes = {}}; }

// The name becomes part of the GoogleTest test name, so it must be unique and hold only letters,
// digits and underscores.
struct Refusal {
  std::string name;
  NodeTree message;
  std::string code;
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, AMessageTheWriterCannotLayOut) {
  pstb::testing::TempDir dir;
  auto writer = StoreWriter::create(dir / "out.pst", {});
  ASSERT_TRUE(writer) << writer.error();
  auto added = writer->add_message(writer->ipm_subtree(), GetParam().message);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code(), GetParam().code) << added.error();
  // The writer stays usable after a refused message.
  EXPECT_TRUE(writer->add_message(writer->ipm_subtree(), message_of(named("fine"))));
  EXPECT_TRUE(writer->finish());
}

logical::Table table(std::vector<std::uint32_t> columns, std::vector<LogicalRow> rows) {
  return {.columns = std::move(columns), .rows = std::move(rows)};
}

// The parent is a valid message, so a refusal can come only from the child.
NodeTree with_subnode(NodeTree child) {
  NodeTree m = message_of(named("m"));
  m.subnodes.push_back(std::move(child));
  return m;
}

// Column tags hold the property ID in the upper 16 bits and the type in the lower, and must
// ascend: 0x3001001F before 0x0C150003 is refused. Type 0x0003 takes four bytes, so values of two
// bytes or one are too short. In the last case the cell of column 0x67F20003 reads 2 while its
// row_id says 1.
INSTANTIATE_TEST_SUITE_P(
    Messages, Refusals,
    ::testing::Values(
        Refusal{"properties_out_of_order",
                message_of({.properties = {prop(0x0037, 0x001F, {}), prop(0x0017, 0x0003, {1, 0, 0, 0})}}), "PST-X004"},
        Refusal{"property_repeated",
                message_of({.properties = {prop(0x0017, 0x0003, {1, 0, 0, 0}), prop(0x0017, 0x0003, {1, 0, 0, 0})}}),
                "PST-X004"},
        Refusal{"inline_value_of_the_wrong_width", message_of({.properties = {prop(0x0017, 0x0003, {1, 0})}}),
                "PST-X004"},
        Refusal{"table_as_a_message", NodeTree{.nid = 0, .node = table({}, {}), .subnodes = {}}, "PST-X004"},
        Refusal{"columns_out_of_order",
                with_subnode({.nid = 0x692, .node = table({0x3001001F, 0x0C150003}, {}), .subnodes = {}}), "PST-X004"},
        Refusal{"a_row_listed_twice",
                with_subnode({.nid = 0x692,
                              .node = table({0x0C150003}, {{.cells = {std::nullopt}, .row_id = 1},
                                                           {.cells = {std::nullopt}, .row_id = 1}}),
                              .subnodes = {}}),
                "PST-X004"},
        Refusal{"cells_unlike_columns",
                with_subnode({.nid = 0x692, .node = table({0x0C150003}, {{.cells = {}, .row_id = 1}}), .subnodes = {}}),
                "PST-X004"},
        Refusal{"fixed_cell_of_the_wrong_width",
                with_subnode({.nid = 0x692,
                              .node = table({0x0C150003}, {{.cells = {std::vector<std::uint8_t>{1}}, .row_id = 1}}),
                              .subnodes = {}}),
                "PST-X004"},
        Refusal{"row_id_cell_unlike_the_row",
                with_subnode({.nid = 0x692,
                              .node = table({0x67F20003},
                                            {{.cells = {std::vector<std::uint8_t>{2, 0, 0, 0}}, .row_id = 1}}),
                              .subnodes = {}}),
                "PST-X004"}),
    [](const auto& info) { return info.param.name; });

TEST(Refusals, AnOutputThatExists) {
  pstb::testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // create() runs.
  std::ofstream(dir / "there.pst") << "keep me";
  auto writer = StoreWriter::create(dir / "there.pst", {});
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().code(), "PST-X006");
  EXPECT_EQ(pstb::testing::read_text(dir / "there.pst"), "keep me");
}

// create() does not make missing parent directories, and reports them under another code than an
// existing file.
TEST(Refusals, AnOutputDirectoryThatIsMissing) {
  pstb::testing::TempDir dir;
  auto writer = StoreWriter::create(dir / "no" / "such.pst", {});
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().code(), "PST-X007");
}

TEST(Refusals, FoldersNeedAParentAndAName) {
  pstb::testing::TempDir dir;
  auto writer = StoreWriter::create(dir / "out.pst", {});
  ASSERT_TRUE(writer);
  // The low five bits of 0x7FFFE2 are 0x02, the type of a normal folder, so the NID is well formed
  // but names no folder of this store.
  EXPECT_EQ(writer->add_folder(0x7FFFE2, named("x")).error().code(), "PST-X004");
  EXPECT_EQ(writer->add_folder(writer->ipm_subtree(), {}).error().code(), "PST-X004");
  EXPECT_EQ(writer->add_message(0x7FFFE2, message_of(named("m"))).error().code(), "PST-X004");
  ASSERT_TRUE(writer->finish());
  // A second finish() is an error, not a repeat of the first result.
  EXPECT_EQ(writer->finish().error().code(), "PST-X004");
}

TEST(Refusals, MoreSubnodesThanATreeHolds) {
  pstb::testing::TempDir dir;
  auto writer = StoreWriter::create(dir / "out.pst", {.encoding = Encoding::none});
  ASSERT_TRUE(writer);
  NodeTree m = message_of(named("m"));
  constexpr std::uint32_t kCount = 173'401;
  m.subnodes.reserve(kCount);
  // Counting from 1 gives 0x25, 0x45, 0x65 and so on: distinct, ascending NIDs, so that only their
  // number, one above the limit, is wrong.
  for (std::uint32_t i = 1; i <= kCount; ++i)
    m.subnodes.push_back({.nid = (i << 5) | 0x05, .node = logical::Properties{}, .subnodes = {}});
  auto added = writer->add_message(writer->ipm_subtree(), std::move(m));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().to_string(), "PST-X003: 173401 subnodes exceed 173,400");
}

}  // namespace
}  // namespace pst::writer
