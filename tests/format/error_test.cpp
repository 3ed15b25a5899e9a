/*
 * Checks the library's error value: the sentence a kind prints, the code that starts it, and how
 * an error gains the node it happened in. A shared table holds one sample per kind with its full
 * text, and two of the tests walk it; the others build their own errors. A sample's position is
 * compared with the index the error reports, so a new kind needs its row at the matching place.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "pst/format/error.h"
#include "pst/format/result.h"

namespace pst {
namespace {

// The view points at a string literal, so it stays valid for the whole run while the error is held
// by value.
struct TextCase {
  PstError error;
  std::string_view text;
};

// One case per kind, in table order, so the index of a case is its kind.
const std::vector<TextCase>& every_kind() {
  // Built on the first call and then shared by reference. Hex widths differ by field, which the
  // samples pin with small numbers: signature 0x4F prints as 0x004F and CRC 0x1 as 0x00000001,
  // while block 0x1F4 is not padded.
  static const std::vector<TextCase> cases = {
      {err::NotPst{}, "PST-H001: not a PST file (signature !BDN missing)"},
      {err::HeaderTooShort{100}, "PST-H002: file too short for a PST header (100 bytes)"},
      {err::BadClientSignature{0x4F}, "PST-H003: bad client signature 0x004F, expected 0x4D53"},
      {err::AnsiUnsupported{14}, "PST-H004: ANSI PST (version 14) is not supported"},
      {err::UnsupportedVersion{37}, "PST-H005: unsupported format version 37"},
      {err::HeaderCrcMismatch{CrcKind::Partial, 0x1, 0xABC},
       "PST-H006: header Partial CRC mismatch: stored 0x00000001, computed 0x00000ABC"},
      {err::BadSentinel{0x7}, "PST-H007: header sentinel 0x07, expected 0x80"},
      {err::UnsupportedEncoding{0x10}, "PST-H008: unsupported encoding method 0x10"},
      {err::FileTruncated{5000, 4096}, "PST-H009: file truncated: header declares 5000 bytes, file has 4096"},
      {err::OutsideFile{8192, 4096, "node B-tree root page"},
       "PST-H010: node B-tree root page at offset 8192 is outside the file (end 4096)"},
      {err::NotPageAligned{513, "B-tree page"}, "PST-H011: B-tree page at offset 513 is not page-aligned"},
      {err::BadAMapStatus{3}, "PST-H012: invalid allocation-map status 0x03"},
      {err::ReadOutOfBounds{.offset = 10, .size = 512, .file_len = 100},
       "PST-N001: read of 512 bytes at offset 10 is outside the file (100 bytes)"},
      {err::PageCrcMismatch{17408}, "PST-N002: page at 17408: CRC mismatch"},
      {err::PageTypeMismatch{.expected = 0x81, .ptype = 0x80, .ptype_repeat = 0x81, .offset = 17408},
       "PST-N003: page at 17408: type 0x80/0x81, expected 0x81"},
      {err::PageSignatureMismatch{512}, "PST-N004: page at 512: signature mismatch"},
      {err::PageBidMismatch{.offset = 17408, .referenced = 0x24, .found = 0x25},
       "PST-N005: page at 17408: BID 0x25, referenced as 0x24"},
      {err::BTreePageInvalid{1024, "entry size 8 < 24"}, "PST-N006: B-tree page at 1024: entry size 8 < 24"},
      {err::BTreeLevelMismatch{.expected = 1, .level = 0, .offset = 2048},
       "PST-N007: B-tree page at 2048: level 0, expected 1"},
      {err::BTreeKeyOrder{2048, "key 0x5 after 0x5"},
       "PST-N008: B-tree page at 2048: key order violated: key 0x5 after 0x5"},
      {err::BTreePageReused{4096}, "PST-N009: B-tree page at 4096 is referenced more than once"},
      {err::BTreeTooDeep{17, 16}, "PST-N010: B-tree depth 17 exceeds limit 16"},
      {err::TooMany{50'000'000, "B-tree entries"}, "PST-N011: more than 50000000 B-tree entries"},
      {err::BlockNotFound{0x1F4}, "PST-N012: block 0x1F4 not in block B-tree"},
      {err::BlockCrcMismatch{0xABCDEF}, "PST-N013: block 0xABCDEF: CRC mismatch"},
      {err::BlockTrailerMismatch{0x8, "cb 10, expected 12"},
       "PST-N014: block 0x8: trailer mismatch: cb 10, expected 12"},
      {err::BlockInvalid{0x25, "size 8177 exceeds 8176"}, "PST-N015: block 0x25: size 8177 exceeds 8176"},
      {err::DataTreeInvalid{0x102, "bad level"}, "PST-N016: data tree block 0x102: bad level"},
      {err::SubnodeBlockInvalid{0x106, "bad type"}, "PST-N017: subnode block 0x106: bad type"},
      {err::TooLarge{600, 500, "node data"}, "PST-N018: node data of 600 bytes exceeds limit 500"},
      {err::CompressedDataDamaged{0x4C, "stream ends early"},
       "PST-N020: block 0x4C: compressed data is damaged: stream ends early"},
      {err::AMapPageInvalid{17408, "CRC mismatch"}, "PST-N019: allocation map page at 17408: CRC mismatch"},
      {err::HeapInvalid{"no pages"}, "PST-L001: invalid heap: no pages"},
      {err::HeapIdInvalid{0x20, "index 0"}, "PST-L002: heap ID 0x20: index 0"},
      {err::HeapBTreeInvalid{"key size 3"}, "PST-L003: invalid heap B-tree: key size 3"},
      {err::PropertyContextInvalid{"bad type"}, "PST-L004: invalid property context: bad type"},
      {err::TableContextInvalid{"bad row"}, "PST-L005: invalid table context: bad row"},
      {err::ValueRefInvalid{0x8021, "short"}, "PST-L006: value reference 0x8021: short"},
      {err::NodeNotFound{0x21, "message store"}, "PST-M001: message store node 0x21 not found"},
      {err::MissingProperty{0x3001, 0x122}, "PST-M002: node 0x122: required property 0x3001 missing"},
      {err::PropertyInvalid{0x0E08, 0x2223, "wrong type"}, "PST-M003: node 0x2223: property 0x0E08: wrong type"},
      {err::EntryIdInvalid{0x35E0, "too short"}, "PST-M004: entry ID in property 0x35E0: too short"},
      {err::NodeInvalid{0x8042, "no data"}, "PST-M005: node 0x8042: no data"},
      {err::FolderRepeated{0x8022}, "PST-M006: folder 0x8022 appears twice in the tree"},
      {err::FolderTooDeep{0x8062, 64}, "PST-M007: folder 0x8062 is nested deeper than 64"},
      {err::PasswordRequired{}, "PST-M008: the PST is password-protected: give its password to open it"},
      {err::WrongPassword{}, "PST-M009: the password does not match this PST"},
      {PstError::in_node(err::BlockNotFound{0x1F4}, 0x122),
       "PST-N012: block 0x1F4 not in block B-tree (in node 0x122)"},
  };
  return cases;
}

TEST(PstError, EveryKindHasItsTemplateAndCode) {
  const auto& cases = every_kind();
  // Stops the test at once, since a table of another length would leave kinds untested or shift
  // the indexes compared below. The count includes the in-node wrapper, which is the last row.
  ASSERT_EQ(cases.size(), kErrorKindCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.text);
    // A row placed out of order fails here even if its text is right.
    EXPECT_EQ(c.error.index(), i);
    EXPECT_EQ(c.error.to_string(), c.text);
    // The code is the text up to the first colon.
    EXPECT_EQ(diagnostic_code(c.error), c.text.substr(0, 8));
    // The stream operator is held to the same text, so it cannot drift from to_string.
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.text);
  }
}

// Offset 0 holds the header, never a page: a page "found" there is a root
// or a reference pointing at the header, and the text says so.
TEST(PstError, APageAtOffsetZeroIsNamedAsTheHeader) {
  // The remark comes at the very end, after a detail such as "entry size 8 < 24". The same kinds
  // at a nonzero offset, such as 17408 in the table above, print without it.
  const std::vector<TextCase> cases = {
      {err::PageCrcMismatch{0}, "PST-N002: page at 0: CRC mismatch (offset 0 is the file's header, not a page)"},
      {err::BTreePageInvalid{0, "entry size 8 < 24"},
       "PST-N006: B-tree page at 0: entry size 8 < 24 (offset 0 is the file's header, not a page)"},
      {err::BTreePageReused{0},
       "PST-N009: B-tree page at 0 is referenced more than once (offset 0 is the file's header, not a page)"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(PstError, CodesAreDistinctAndFollowTheTableNotTheNumbers) {
  std::set<std::string_view> codes;
  // The wrapper is left out because it reports the code of the error inside it, here PST-N012,
  // which the plain block error already adds.
  for (const auto& c : every_kind())
    if (!c.error.is<err::InNode>()) codes.insert(diagnostic_code(c.error));
  // The set drops duplicates, so two kinds sharing a code would make it smaller than the kind
  // count less the wrapper.
  EXPECT_EQ(codes.size(), kErrorKindCount - 1);
  // Index 30 has the code N020 and index 31 has N019, so a code cannot be worked out from a kind's
  // position.
  EXPECT_EQ(diagnostic_code(every_kind()[30].error), "PST-N020");
  EXPECT_EQ(diagnostic_code(every_kind()[31].error), "PST-N019");
}

TEST(PstError, NestedInNodeKeepsTheInnermostCodeAndAddsSuffixesInnermostFirst) {
  PstError inner = PstError::in_node(err::BlockNotFound{0x1F4}, 0x122);
  // The outer layer is built by hand, because in_node leaves an already wrapped error as it is and
  // could not produce two levels.
  PstError outer = err::InNode{std::make_shared<const PstError>(inner), 0x21};
  EXPECT_EQ(diagnostic_code(outer), "PST-N012");
  EXPECT_EQ(outer.to_string(), "PST-N012: block 0x1F4 not in block B-tree (in node 0x122) (in node 0x21)");
  // root() goes through both wrappers to the block error.
  EXPECT_TRUE(outer.root().is<err::BlockNotFound>());
}

TEST(PstError, InNodeWrapsOnlyOnce) {
  PstError once = PstError::in_node(err::WrongPassword{}, 0x21);
  // The second call returns the error with its first node, 0x21; 0x42 does not appear in the text.
  PstError twice = PstError::in_node(once, 0x42);
  EXPECT_EQ(twice.to_string(), "PST-M009: the password does not match this PST (in node 0x21)");
}

TEST(PstError, CopiesAreIndependentValues) {
  PstError original = err::BTreeKeyOrder{7, "key 0x1 after 0x2"};
  PstError copy = original;
  // Changing the source to another kind must not reach the copy, which still needs its own offset
  // and detail text.
  original = err::NotPst{};
  EXPECT_EQ(copy.to_string(), "PST-N008: B-tree page at 7: key order violated: key 0x1 after 0x2");
}

TEST(PstError, CrcKindDisplays) {
  std::ostringstream out;
  // These words are also what the header CRC message embeds, as in "header Partial CRC mismatch".
  out << CrcKind::Partial << ' ' << CrcKind::Full;
  EXPECT_EQ(out.str(), "Partial Full");
}

TEST(PstError, ResultCarriesTheError) {
  // fail() takes the bare error kind and converts to the lambda's Result type, so the caller need
  // not spell out PstError.
  auto f = []() -> Result<int> { return fail(err::BadSentinel{0}); };
  auto r = f();
  // Must hold before error() is read on the next line, so it ends the test if the result is a
  // success.
  ASSERT_FALSE(r);
  EXPECT_EQ(diagnostic_code(r.error()), "PST-H007");
}

}  // namespace
}  // namespace pst
