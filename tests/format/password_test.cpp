/*
 * Checks the path from a typed password to the decision whether a file opens.
 * password_crc_candidates turns UTF-8 text into the distinct CRCs it can have in the code pages,
 * add_password_candidate gathers values in a bounded set, and check_password compares the set held
 * in the open options with the CRC stored in the file. A stored CRC of 0 means that the file has
 * no password, so the set has no use for a candidate of 0.
 */
#include <gtest/gtest.h>

#include "pst/format/crc.h"
#include "pst/format/ndb/open_options.h"
#include "pst/format/password.h"

namespace pst {
namespace {

// Expected CRCs made this way test which bytes are chosen, not the CRC function itself; the
// literal 0xCA6598D0 for "abc" pins that.
std::uint32_t crc_of(std::initializer_list<std::uint8_t> bytes) {
  std::vector<std::uint8_t> b(bytes);
  return pst_crc32(b);
}

std::uint32_t crc_of(std::string_view ascii) {
  return pst_crc32({reinterpret_cast<const std::uint8_t*>(ascii.data()), ascii.size()});
}

struct CandidateCase {
  const char* name;
  std::string_view password;
  // Compared as a whole vector, so order and repeats count: the euro sign must give the CRC of
  // 0x80 before that of 0x88. Empty means that no candidate exists.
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
  // Values 33 to 40 meet a full set and are dropped without displacing earlier ones.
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
  // No password and an empty one must both ask for a password, not report a mismatch.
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
