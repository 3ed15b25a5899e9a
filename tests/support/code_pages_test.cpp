/*
 * Checks the code page table against a separate list of undefined bytes, then the lookups by
 * number, charset name and alias that rest on it. Pages that carry an upper-half table form a
 * subset of their own, whose members and order are fixed here. The last test decodes bytes and
 * shows that a page can be in the table and still be refused as not ANSI.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "support/code_pages.h"

namespace support {
namespace {

// Byte ranges [first, last] that each page leaves undefined.
const std::map<std::uint32_t, std::vector<std::pair<int, int>>> kUndefined = {
    {874, {{0x81, 0x84}, {0x86, 0x90}, {0x98, 0x9F}, {0xDB, 0xDE}, {0xFC, 0xFF}}},
    {1250, {{0x81, 0x81}, {0x83, 0x83}, {0x88, 0x88}, {0x90, 0x90}, {0x98, 0x98}}},
    {1251, {{0x98, 0x98}}},
    {1252, {{0x81, 0x81}, {0x8D, 0x8D}, {0x8F, 0x90}, {0x9D, 0x9D}}},
    {1253,
     {{0x81, 0x81},
      {0x88, 0x88},
      {0x8A, 0x8A},
      {0x8C, 0x90},
      {0x98, 0x98},
      {0x9A, 0x9A},
      {0x9C, 0x9F},
      {0xAA, 0xAA},
      {0xD2, 0xD2},
      {0xFF, 0xFF}}},
    {1254, {{0x81, 0x81}, {0x8D, 0x90}, {0x9D, 0x9E}}},
    {1255,
     {{0x81, 0x81},
      {0x8A, 0x8A},
      {0x8C, 0x90},
      {0x9A, 0x9A},
      {0x9C, 0x9F},
      {0xCA, 0xCA},
      {0xD9, 0xDF},
      {0xFB, 0xFC},
      {0xFF, 0xFF}}},
    {1256, {}},
    {1257,
     {{0x81, 0x81},
      {0x83, 0x83},
      {0x88, 0x88},
      {0x8A, 0x8A},
      {0x8C, 0x8C},
      {0x90, 0x90},
      {0x98, 0x98},
      {0x9A, 0x9A},
      {0x9C, 0x9C},
      {0x9F, 0x9F},
      {0xA1, 0xA1},
      {0xA5, 0xA5}}},
    {1258, {{0x81, 0x81}, {0x8A, 0x8A}, {0x8D, 0x90}, {0x9A, 0x9A}, {0x9D, 0x9E}}},
};

// The pages a password is tried in, in the order it is tried.
std::vector<const CodePage*> password_pages() {
  std::vector<const CodePage*> pages;
  // The filter keeps the table's order, and the pointers lead into the table itself, so they equal
  // what find_code_page returns.
  for (const CodePage& page : code_pages())
    if (page.upper != nullptr) pages.push_back(&page);
  return pages;
}

TEST(CodePages, PasswordPagesMatchThePublishedPages) {
  const std::uint32_t order[] = {874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};
  const auto pages = password_pages();
  // This has to stop the test on a mismatch, since order[p] below would be read past its end if
  // there were more pages.
  ASSERT_EQ(pages.size(), std::size(order));
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const CodePage& page = *pages[p];
    SCOPED_TRACE(page.number);
    EXPECT_EQ(page.number, order[p]);
    std::set<int> undefined;
    // at() throws for a page with no row, so a new password page needs one in kUndefined even when
    // nothing is undefined, as 1256 has.
    for (auto [first, last] : kUndefined.at(page.number))
      for (int b = first; b <= last; ++b) undefined.insert(b);
    std::set<std::uint16_t> seen;
    for (int b = 0x80; b <= 0xFF; ++b) {
      // The table starts at byte 0x80, so byte 0x88 is entry 8. An entry of 0 marks an undefined
      // byte.
      const std::uint16_t point = (*page.upper)[static_cast<std::size_t>(b - 0x80)];
      EXPECT_EQ(point == 0, undefined.count(b) == 1) << std::hex << b;
      if (point == 0) continue;
      // An upper byte must not stand for an ASCII character, and no two bytes may share one, so
      // each character leads back to a single byte.
      EXPECT_GE(point, 0x80);
      EXPECT_TRUE(seen.insert(point).second) << "U+" << std::hex << point << " twice";
    }
  }
  // Spot checks against the published pages.
  EXPECT_EQ((*pages[0]->upper)[0xA1 - 0x80], 0x0E01);  // 874: THAI CHARACTER KO KAI
  EXPECT_EQ((*pages[2]->upper)[0x88 - 0x80], 0x20AC);  // 1251: EURO SIGN
  EXPECT_EQ((*pages[7]->upper)[0x81 - 0x80], 0x067E);  // 1256: ARABIC LETTER PEH
}

TEST(CodePages, EveryPageIsFoundByItsNumberAndItsNames) {
  std::uint32_t previous = 0;
  for (const CodePage& page : code_pages()) {
    SCOPED_TRACE(page.number);
    // Starting from 0 also rules out a page numbered 0, which the lookup below expects to be
    // absent.
    EXPECT_GT(page.number, previous);  // the lookup by number needs them sorted
    previous = page.number;
    EXPECT_EQ(find_code_page(page.number), &page);
    EXPECT_EQ(charset_of_codepage(page.number), page.charset);
    EXPECT_EQ(codepage_of_charset(page.charset), page.number);
    if (!page.alias.empty()) EXPECT_EQ(codepage_of_charset(page.alias), page.number);
  }
  // 1249 lies just under an existing page, so a search that stops at the nearest entry must still
  // compare the number.
  EXPECT_EQ(find_code_page(1249), nullptr);
  EXPECT_EQ(charset_of_codepage(0), std::nullopt);
}

TEST(CodePages, NamesAreWhatThePagesAre) {
  struct Case {
    std::string_view name;
    std::optional<std::uint32_t> page;
  };
  // 936 is GBK (GB2312 its older subset); 949 is Unified Hangul, of which
  // EUC-KR (51949) is the narrower set.
  for (const Case& c :
       {Case{"GBK", 936}, Case{"gb2312", 936}, Case{"KS_C_5601-1987", 949}, Case{"euc-kr", 51949}, Case{"UTF8", 65001},
        Case{"Latin1", 28591}, Case{"ascii", 20127}, Case{"x-unknown", {}}, Case{"", {}}}) {
    // Letter case does not count: the page's own name is "gbk" and "GBK" finds it. Several names
    // can lead to one page, but the way back gives a single name.
    EXPECT_EQ(codepage_of_charset(c.name), c.page) << c.name;
  }
  EXPECT_EQ(charset_of_codepage(936), "gbk");
  EXPECT_EQ(charset_of_codepage(949), "ks_c_5601-1987");
}

TEST(CodePages, AnsiPagesDecodeThroughIcu) {
  const std::vector<std::uint8_t> euro{0x80};
  EXPECT_EQ(decode_ansi_codepage(euro, 1252), "\u20AC");
  EXPECT_EQ(decode_ansi_codepage(std::vector<std::uint8_t>{0xC4, 0xE3}, 936), "\u4F60");  // GBK: 你
  // 28591 and 65001 are known by name above, so it is the kind of page that is refused here, not
  // an unknown number.
  EXPECT_EQ(decode_ansi_codepage(euro, 28591), std::nullopt);                             // not an ANSI page
  EXPECT_EQ(decode_ansi_codepage(euro, 65001), std::nullopt);
}

}  // namespace
}  // namespace support
