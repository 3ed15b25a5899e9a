// Builder files read by readers that share no code with ours: Debian's
// pffinfo/pffexport (libpff) and readpst (libpst). They must open every
// variant without complaint and find what the FileSpec put in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "external.h"
#include "pstb/store.h"
#include "sample.h"

namespace pstb {
namespace {

namespace fs = std::filesystem;
using testing::all_bytes;
using testing::big_value;
using testing::read_text;
using testing::run;
using testing::shell_quoted;
using testing::TempDir;
using testing::tool_available;
using testing::Variant;

// The value after a line's label, without the blanks and tabs before it.
std::optional<std::string> field(const std::string& text, const std::string& label) {
  // The first match anywhere counts, so callers put a newline before the label to bind it to the
  // start of a line: "\nSubject:" finds "Hello 1" in "\nSubject:\tHello 1\n".
  const auto at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  auto begin = text.find_first_not_of(" \t", at + label.size());
  auto end = text.find('\n', begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// What a built file holds: XXBLOCKs, SIBLOCKs, and nodes whose heap spans
// nine or more blocks.
struct Structures {
  int xxblocks = 0, siblocks = 0, big_heaps = 0, xx_heaps = 0;
};

// The data blocks under a block id, in the order of the data. Bit 2 of an id marks an internal
// block, which holds its entry count at offset 2 and 8-byte ids from offset 8 on; an id without
// the bit is its own single leaf. Recursion takes an XXBLOCK through its XBLOCKs in the same way.
std::vector<std::uint64_t> leaves(const BuiltFile& f, std::uint64_t bid) {
  if (!(bid & 2)) return {bid};
  const Bytes x = f.plain(bid);
  std::vector<std::uint64_t> out;
  for (std::uint16_t i = 0; i < get_u16(x, 2); ++i)
    for (auto leaf : leaves(f, get_u64(x, 8 + 8 * i))) out.push_back(leaf);
  return out;
}

// Counts from the built file's own map rather than from what a reader reports, so the variants can
// be checked without any outside tool.
Structures structures_of(const BuiltFile& f) {
  Structures s;
  for (const auto& b : f.map.blocks) {
    if (!(b.bid & 2)) continue;
    const Bytes x = f.plain(b.bid);
    // Byte 0 is the block type and byte 1 its level: 1 and 2 make an XXBLOCK, 2 and 1 a SIBLOCK.
    // Each comparison adds 0 or 1 to its count.
    s.xxblocks += x[0] == 0x01 && x[1] == 2;
    s.siblocks += x[0] == 0x02 && x[1] == 1;
  }
  for (const auto& n : f.map.nodes) {
    const auto blocks = leaves(f, n.bid_data);
    const Bytes first = f.plain(blocks.front());
    // A heap is known by its signature in byte 2 of the first data block; the size test keeps
    // short blocks from being read past their end.
    const bool heap = first.size() > 3 && first[2] == 0xEC;
    s.big_heaps += heap && blocks.size() >= 9;
    // The heap's root must itself be an internal block of level 2, so the bit is tested before the
    // level byte is read.
    s.xx_heaps += heap && (n.bid_data & 2) && f.plain(n.bid_data)[1] == 2;
  }
  return s;
}

// Builds the store of one variant and saves it in a temporary directory of its own, where the
// tools then read it and write their exports. `built_` stays in memory, so a test can also look at
// the blocks directly.
class ExternalReaders : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    const Variant& v = GetParam();
    built_ = build(variant_store(v), v.layout);
    path_ = (dir_ / "store.pst").string();
    built_.save(path_);
    // PSTB_KEEP_DIR keeps a copy of each variant, to look at a failure by hand.
    if (const char* keep = std::getenv("PSTB_KEEP_DIR")) built_.save(std::string(keep) + "/" + v.name + ".pst");
  }

  // The folder in pffexport's output above the ones the tests look for; it lies a level deeper for
  // an OST than for a PST.
  fs::path top() const {
    return GetParam().ost ? fs::path("Root - Mailbox") / "IPM_SUBTREE" : fs::path("Top of Personal Folders");
  }

  TempDir dir_;
  BuiltStore built_;
  std::string path_;
};

INSTANTIATE_TEST_SUITE_P(Builder, ExternalReaders, ::testing::ValuesIn(testing::variants()), testing::variant_name);

// Guards the tests below: if a variant lost the structure it is there for, the readers would still
// pass and prove nothing.
TEST_P(ExternalReaders, VariantsHoldTheStructuresTheyNameForTheReaders) {
  const Structures s = structures_of(built_);
  // Comparing two truths checks both ways: the structure must be present in the variants named and
  // absent from the rest.
  EXPECT_EQ(s.xxblocks > 0, GetParam().small_trees || GetParam().deep_trees);
  EXPECT_EQ(s.big_heaps > 0, GetParam().small_trees);
  EXPECT_EQ(s.xx_heaps > 0, GetParam().deep_trees);
  EXPECT_EQ(s.siblocks > 0, GetParam().deep_trees);
  // One compressed block is enough, since under `WhenSmaller` a block may well stay as it is.
  bool compressed = false;
  for (const auto& b : built_.map.blocks) compressed |= b.compressed;
  EXPECT_EQ(compressed,
            GetParam().compression == Compression::Always || GetParam().compression == Compression::WhenSmaller);
}

TEST_P(ExternalReaders, PffinfoReadsTheHeaderAndStore) {
  if (!tool_available("pffinfo")) GTEST_SKIP() << "pffinfo (pff-tools) is not installed";
  auto r = run("pffinfo " + shell_quoted(path_));
  ASSERT_EQ(r.status, 0) << r.output;
  const Variant& v = GetParam();
  EXPECT_NE(r.output.find(v.ost ? "Offline Storage Tables (OST)" : "Personal Storage Tables (PST)"), std::string::npos)
      << r.output;
  // The newline matters: a bare "64-bit" would also match the 4k page wording and let a wrong
  // layout pass.
  EXPECT_NE(r.output.find(v.layout == Layout::Unicode4K ? "64-bit with 4k page" : "64-bit\n"), std::string::npos)
      << r.output;
  // The tool's own words for the crypt methods: Permute shows as "compressible", and what is left
  // after None and Permute as "high".
  const char* crypt = v.crypt == Crypt::None ? "none" : v.crypt == Crypt::Permute ? "compressible" : "high";
  EXPECT_NE(r.output.find(std::string("Encryption type:\t") + crypt), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Folders:\t\tSubtree, Wastbox, Finder"), std::string::npos) << r.output;
  // Without its first letter the word matches both "Error" and "error", since a tool may complain
  // and still exit with 0.
  EXPECT_EQ(r.output.find("rror"), std::string::npos) << r.output;
}

TEST_P(ExternalReaders, PffexportFindsFoldersMessagesAndBytes) {
  if (!tool_available("pffexport")) GTEST_SKIP() << "pffexport (pff-tools) is not installed";
  // The target is a base name to which pffexport adds ".export", hence "x.export" below.
  auto r = run("pffexport -q -t " + shell_quoted((dir_ / "x").string()) + " " + shell_quoted(path_));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("rror"), std::string::npos) << r.output;
  const fs::path root = dir_ / "x.export" / top();
  // Fatal, because the directory iterators below throw on a folder that does not exist; the
  // listing shows what was exported instead.
  ASSERT_TRUE(fs::exists(root / "Inbox")) << testing::listing(dir_.path()) << r.output;

  // Sorted, because a directory is iterated in no set order and the tests below pick messages by
  // position.
  auto messages = [](const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind("Message", 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  // A message without a subject line is left out, so it shows up as a list too short.
  auto subjects = [&](const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& m : messages(folder)) {
      if (auto subject = field(read_text(m / "OutlookHeaders.txt"), "\nSubject:")) out.push_back(*subject);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(subjects(root / "Inbox"), (std::vector<std::string>{"Hello 1", "Hello 2", "Hello 3"}));
  EXPECT_EQ(subjects(root / "Inbox" / "Archive"), std::vector<std::string>{"Old news"});
  EXPECT_EQ(subjects(root / "Deleted Items"), std::vector<std::string>{"Thrown away"});
  EXPECT_TRUE(messages(root / "Empty").empty());
  // Must hold before `front()` below is called on the same list.
  ASSERT_EQ(messages(root / "Sent Items").size(), 1u);

  const fs::path mail = messages(root / "Sent Items").front();
  EXPECT_EQ(read_text(mail / "Message.txt"), "See the attachments.");
  EXPECT_NE(read_text(mail / "Recipients.txt").find("bob@example.com"), std::string::npos);
  EXPECT_NE(read_text(mail / "Recipients.txt").find("carol@example.com"), std::string::npos);
  // Compared inside EXPECT_TRUE so that a failure prints the short note and not the whole binary
  // content.
  EXPECT_TRUE(read_text(mail / "Attachments" / "1_bytes.bin") == all_bytes()) << "attachment bytes differ";
  EXPECT_EQ(read_text(mail / "Attachments" / "2_note.txt"), "a small note\n");
  // Only the variants with small or deep trees are asked for the big attachment, whose content
  // depends on the layout.
  if (GetParam().small_trees || GetParam().deep_trees) {
    EXPECT_TRUE(read_text(mail / "Attachments" / "4_big.bin") == big_value(GetParam().layout)) << "big.bin differs";
  }
  const auto bodies = messages(root / "Bodies");
  ASSERT_EQ(bodies.size(), 2u);
  // Tests only that the file begins with the expected text; bytes after it are allowed.
  EXPECT_EQ(read_text(bodies[0] / "Message.rtf").rfind(testing::kRichText, 0), 0u) << "RTF decompressed";
  EXPECT_EQ(read_text(bodies[1] / "Message.html"), testing::kHtmlText);
  // Searches every level under the attachments, so the test need not know what directory the tool
  // gives the embedded message.
  bool inner = false;
  for (const auto& e : fs::recursive_directory_iterator(mail / "Attachments"))
    if (e.path().filename() == "Message.txt") inner = read_text(e.path()) == "The embedded body.";
  EXPECT_TRUE(inner) << "the embedded message's body";
}

TEST_P(ExternalReaders, ReadpstFindsFoldersMessagesAndBytes) {
  if (!tool_available("readpst")) GTEST_SKIP() << "readpst (pst-utils) is not installed";
  // libpst takes the u16 at the start of a subnode block for "type 2" and of a
  // property BTH header for "0x02B5, 6", reads a heap's blocks from one XBLOCK
  // only and loses the rows of a table whose row index has index levels: it
  // reads no SIBLOCK, no BTH with index levels and no heap under an XXBLOCK.
  // libpff reads them all.
  if (GetParam().deep_trees) GTEST_SKIP() << "libpst reads no SIBLOCKs, BTH index levels or heaps under XXBLOCKs";
  // -S writes each message and attachment to a file of its own, -D includes deleted items, and -j
  // 0 keeps the work in one process.
  auto r = run("readpst -q -S -D -j 0 -o " + shell_quoted(dir_.path().string()) + " " + shell_quoted(path_));
  ASSERT_EQ(r.status, 0) << r.output;
  // Unlike pffexport's, this tree starts at the same folder for PST and OST, so `top()` is not
  // used.
  const fs::path root = dir_ / "Cross check";
  ASSERT_TRUE(fs::exists(root / "Inbox")) << testing::listing(dir_.path()) << r.output;

  auto subjects = [&](const fs::path& folder) {
    std::vector<std::string> out;
    // A folder that was not written gives an empty list, and so a failed comparison rather than an
    // exception.
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) {
      // Messages are files with a bare number for a name, such as "2"; a dash marks an attachment
      // or body, such as "1-bytes.bin", which must not be searched for a subject.
      if (!e.is_regular_file() || e.path().filename().string().find('-') != std::string::npos) continue;
      if (auto subject = field(read_text(e.path()), "\nSubject:")) out.push_back(*subject);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(subjects(root / "Inbox"), (std::vector<std::string>{"Hello 1", "Hello 2", "Hello 3"}));
  EXPECT_EQ(subjects(root / "Inbox" / "Archive"), std::vector<std::string>{"Old news"});
  EXPECT_EQ(subjects(root / "Deleted Items"), std::vector<std::string>{"Thrown away"});
  EXPECT_EQ(subjects(root / "Sent Items"), std::vector<std::string>{"With attachments"});
  EXPECT_TRUE(read_text(root / "Sent Items" / "1-bytes.bin") == all_bytes()) << "attachment bytes differ";
  EXPECT_EQ(read_text(root / "Sent Items" / "1-note.txt"), "a small note\n");
  EXPECT_EQ(read_text(root / "Bodies" / "1-rtf-body.rtf"), testing::kRichText);
  EXPECT_NE(read_text(root / "Bodies" / "2").find("charset=\"windows-1252\""), std::string::npos);
  // Variants with deep trees were skipped above, so only small trees are left to ask about.
  if (GetParam().small_trees) {
    EXPECT_TRUE(read_text(root / "Sent Items" / "1-big.bin") == big_value(GetParam().layout)) << "big.bin differs";
  }
}

// A plain test outside the variants: it builds a store of its own that has nothing but a password
// set.
TEST(ExternalReaders, PffinfoShowsTheStoredPasswordCrc) {
  if (!tool_available("pffinfo")) GTEST_SKIP() << "pffinfo (pff-tools) is not installed";
  Store s;
  s.password = "secret";
  TempDir dir;
  build(s, Layout::Unicode512).save((dir / "p.pst").string());
  auto r = run("pffinfo " + shell_quoted((dir / "p.pst").string()));
  ASSERT_EQ(r.status, 0) << r.output;
  char expected[32];
  // Padded to eight digits, since a checksum with leading zeros would otherwise not match the
  // tool's output; with "0x" and the terminator that takes 11 of the 32 bytes.
  std::snprintf(expected, sizeof expected, "0x%08x", pst_crc(bytes_of("secret")));
  EXPECT_NE(r.output.find(std::string("Password checksum:\t") + expected), std::string::npos) << r.output;
}

}  // namespace
}  // namespace pstb
