#include "pst/format/password.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "pst/format/crc.h"
#include "pst/format/ndb/open_options.h"

namespace pst {
namespace {

std::uint32_t crc_of(std::initializer_list<std::uint8_t> bytes) {
  std::vector<std::uint8_t> b(bytes);
  return pst_crc32(b);
}

std::uint32_t crc_of(std::string_view ascii) {
  return pst_crc32({reinterpret_cast<const std::uint8_t*>(ascii.data()), ascii.size()});
}

// Byte ranges [first, last] that each page leaves undefined.
const std::map<std::uint16_t, std::vector<std::pair<int, int>>> kUndefined = {
    {874, {{0x81, 0x84}, {0x86, 0x90}, {0x98, 0x9F}, {0xDB, 0xDE}, {0xFC, 0xFF}}},
    {1250, {{0x81, 0x81}, {0x83, 0x83}, {0x88, 0x88}, {0x90, 0x90}, {0x98, 0x98}}},
    {1251, {{0x98, 0x98}}},
    {1252, {{0x81, 0x81}, {0x8D, 0x8D}, {0x8F, 0x90}, {0x9D, 0x9D}}},
    {1253, {{0x81, 0x81}, {0x88, 0x88}, {0x8A, 0x8A}, {0x8C, 0x90}, {0x98, 0x98}, {0x9A, 0x9A}, {0x9C, 0x9F},
            {0xAA, 0xAA}, {0xD2, 0xD2}, {0xFF, 0xFF}}},
    {1254, {{0x81, 0x81}, {0x8D, 0x90}, {0x9D, 0x9E}}},
    {1255, {{0x81, 0x81}, {0x8A, 0x8A}, {0x8C, 0x90}, {0x9A, 0x9A}, {0x9C, 0x9F}, {0xCA, 0xCA}, {0xD9, 0xDF},
            {0xFB, 0xFC}, {0xFF, 0xFF}}},
    {1256, {}},
    {1257, {{0x81, 0x81}, {0x83, 0x83}, {0x88, 0x88}, {0x8A, 0x8A}, {0x8C, 0x8C}, {0x90, 0x90}, {0x98, 0x98},
            {0x9A, 0x9A}, {0x9C, 0x9C}, {0x9F, 0x9F}, {0xA1, 0xA1}, {0xA5, 0xA5}}},
    {1258, {{0x81, 0x81}, {0x8A, 0x8A}, {0x8D, 0x90}, {0x9A, 0x9A}, {0x9D, 0x9E}}},
};

TEST(PasswordCodePages, MatchThePublishedPages) {
  const std::uint16_t order[] = {874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};
  for (std::size_t p = 0; p < kPasswordCodePages.size(); ++p) {
    const CodePage& page = kPasswordCodePages[p];
    SCOPED_TRACE(page.code_page);
    EXPECT_EQ(page.code_page, order[p]);
    std::set<int> undefined;
    for (auto [first, last] : kUndefined.at(page.code_page))
      for (int b = first; b <= last; ++b) undefined.insert(b);
    std::set<std::uint16_t> seen;
    for (int b = 0x80; b <= 0xFF; ++b) {
      const std::uint16_t point = page.code_points[static_cast<std::size_t>(b - 0x80)];
      EXPECT_EQ(point == 0, undefined.count(b) == 1) << std::hex << b;
      if (point == 0) continue;
      EXPECT_GE(point, 0x80);
      EXPECT_TRUE(seen.insert(point).second) << "U+" << std::hex << point << " twice";
    }
  }
  // Spot checks against the published pages.
  EXPECT_EQ(kPasswordCodePages[0].code_points[0xA1 - 0x80], 0x0E01);  // 874: THAI CHARACTER KO KAI
  EXPECT_EQ(kPasswordCodePages[2].code_points[0x88 - 0x80], 0x20AC);  // 1251: EURO SIGN
  EXPECT_EQ(kPasswordCodePages[7].code_points[0x81 - 0x80], 0x067E);  // 1256: ARABIC LETTER PEH
}

struct CandidateCase {
  const char* name;
  std::string_view password;
  std::vector<std::uint32_t> crcs;
};

TEST(PasswordCandidates, OfTypedPasswords) {
  const CandidateCase cases[] = {
      {"empty", "", {0}},
      {"ASCII", "abc", {0xCA6598D0}},
      {"ASCII longer than 15 characters", "abcdefghijklmnopqrstuvwxyz", {crc_of("abcdefghijklmno")}},
      {"an unwritable 16th character drops no page", "abcdefghijklmno\xD0\x96\xCE\xB1", {crc_of("abcdefghijklmno")}},
      // U+043F U+0430 U+0440 U+043E U+043B U+044C, only in 1251: EF E0 F0 EE EB FC.
      {"Cyrillic", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", {crc_of({0xEF, 0xE0, 0xF0, 0xEE, 0xEB, 0xFC})}},
      // The euro sign is 0x80 in every page but 1251, where it is 0x88.
      {"euro sign", "\xE2\x82\xAC", {crc_of({0x80}), crc_of({0x88})}},
      // U+00E9 is 0xE9 wherever it exists: one candidate.
      {"e acute", "caf\xC3\xA9", {crc_of({'c', 'a', 'f', 0xE9})}},
      {"Greek and Cyrillic together", "\xCE\xB1\xD0\x96", {}},
      {"beyond the basic plane", "\xF0\x9F\x98\x80", {}},
      {"malformed UTF-8", "ab\xC3", {}},
      {"a surrogate spelled in UTF-8", "\xED\xA0\x80", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(password_crc_candidates(c.password), c.crcs);
  }
  EXPECT_EQ(password_crc_candidates("123456789012345-tail"), password_crc_candidates("123456789012345+other"));
}

TEST(PasswordCandidates, SetKeepsDistinctNonZeroValuesInOrderUpTo32) {
  PasswordCandidates set;
  add_password_candidate(set, 0);
  EXPECT_EQ(set.count, 0);
  for (std::uint32_t v = 1; v <= 40; ++v) {
    add_password_candidate(set, v);
    add_password_candidate(set, v);  // a repeat changes nothing
  }
  ASSERT_EQ(set.count, 32);
  for (std::uint32_t i = 0; i < 32; ++i) EXPECT_EQ(set.values[i], i + 1);
}

TEST(CheckPassword, ComparesTheStoredCrcWithTheCandidates) {
  const OpenOptions none = make_open_options();
  const OpenOptions empty = make_open_options("");  // its only candidate, 0, is dropped
  const OpenOptions abc = make_open_options("abc");
  EXPECT_EQ(empty.password.count, 0);

  EXPECT_TRUE(check_password(0, none));
  EXPECT_TRUE(check_password(0, abc));  // no password on the file: candidates ignored
  EXPECT_TRUE(check_password(0xCA6598D0, abc));
  for (const OpenOptions* options : {&none, &empty}) {
    auto r = check_password(0xCA6598D0, *options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "PST-M008: the PST is password-protected: give its password to open it");
  }
  auto wrong = check_password(0x12345678, abc);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "PST-M009: the password does not match this PST");
}

}  // namespace
}  // namespace pst
