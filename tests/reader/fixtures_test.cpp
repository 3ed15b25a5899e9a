// The real files of ../shared/fixtures: every PST and OST opens (header and
// both B-trees), and what we read agrees with two independent readers.
#include <gtest/gtest.h>

#include <map>

#include "external_tools.h"
#include "fixture_files.h"

namespace pst {
namespace {

TEST(Fixtures, EveryPstAndOstOpens) {
  for_each_fixture([](const PstFile& file) {
    EXPECT_FALSE(file.nodes().empty());
    EXPECT_FALSE(file.blocks().empty());
    // The message store's node is where every later read starts.
    EXPECT_TRUE(file.nodes().find(0x21));
  });
}

// Leaf entry counts of both B-trees as readpst (pst-utils 0.6.76) reads them:
// `readpst -d dbg.txt -te FILE`, counting the log's "Item [id =" lines of
// pst_build_id_ptr (block tree) and "Item(" lines of pst_build_desc_ptr (node
// tree). Checked in rather than run, since readpst writes a large log and
// output files. Header fields come from a hex dump of each header.
struct Expected {
  std::uint64_t nodes;
  std::uint64_t blocks;
  Bref nbt_root;
  Bref bbt_root;
};

const std::map<std::string, Expected> kExpected = {
    {"dist-list.pst", {128, 155, {0xC07, 0x17C00}, {0xC0A, 0xAC00}}},
    {"empty-store.pst", {34, 23, {0x130, 0x8400}, {0x138, 0x7E00}}},
    {"merge-input.pst", {34, 23, {0x1B0, 0x7E00}, {0x1B4, 0x8200}}},
    {"outlook-3mb.pst", {160, 448, {0x3A93, 0x140200}, {0x3A96, 0x140C00}}},
    {"outlook-4-items.pst", {148, 441, {0x331A, 0xE1400}, {0x3320, 0xE1600}}},
    {"password-protected.pst", {73, 248, {0x19F4, 0x43C00}, {0x19FA, 0x47400}}},
    {"passworded.pst", {130, 138, {0x8E8, 0x6A00}, {0x8E5, 0x5200}}},
    {"sample-contacts.pst", {40, 32, {0x3E8, 0x8200}, {0x3EC, 0x8C00}}},
    {"split-part0.pst", {80, 113, {0x63C, 0x54C00}, {0x640, 0x24400}}},
    {"split-part1.pst", {89, 194, {0x886, 0x24400}, {0x88C, 0x28600}}},
    {"split-part2.pst", {81, 93, {0x792, 0x2AA00}, {0x796, 0x2A400}}},
    {"personal-storage.ost", {34, 23, {0x130, 0x8400}, {0x138, 0x7E00}}},
};

TEST(Fixtures, BTreeCountsAgreeWithReadpst) {
  const auto files = fixture_files();
  if (files.empty()) GTEST_SKIP() << "no fixtures under " << kFixtures;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    auto expected = kExpected.find(name);
    ASSERT_NE(expected, kExpected.end()) << "a new fixture: add its figures";
    auto file = open_fixture(path);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->nodes().size(), expected->second.nodes);
    EXPECT_EQ(file->blocks().size(), expected->second.blocks);
    EXPECT_EQ(file->header().nbt_root, expected->second.nbt_root);
    EXPECT_EQ(file->header().bbt_root, expected->second.bbt_root);
  }
}

// pffinfo (pff-tools) reports the file's size, kind, bitness and encoding;
// it has no B-tree counts, which readpst supplies above.
TEST(Fixtures, HeaderFieldsAgreeWithPffinfo) {
  if (!run({"pffinfo", "-V"})) GTEST_SKIP() << "pffinfo (pff-tools) is not installed";
  const char* names[] = {"pst/outlook-3mb.pst", "pst/password-protected.pst", "ost/personal-storage.ost"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const auto path = kFixtures / name;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "missing fixture " << path;
    auto report = run({"pffinfo", path.string()});
    ASSERT_TRUE(report) << "pffinfo failed";
    auto file = open_fixture(path);
    ASSERT_TRUE(file) << file.error();
    const Header& h = file->header();

    EXPECT_EQ(field(*report, "File size"), std::to_string(h.file_eof + h.trailing_bytes) + " bytes");
    EXPECT_EQ(field(*report, "File content type"),
              h.is_ost ? "Offline Storage Tables (OST)" : "Personal Storage Tables (PST)");
    EXPECT_EQ(field(*report, "File type"), "64-bit");  // Unicode, versions 23 and 36
    const char* encodings[] = {"none", "compressible", "high"};
    EXPECT_EQ(field(*report, "Encryption type"), encodings[h.crypt_method]);
  }
}

}  // namespace
}  // namespace pst
