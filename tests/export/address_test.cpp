/*
 * Exercises the steps that turn stored sender, recipient and Reply-To properties into mail
 * addresses, from the bottom up. First come the plain-address check, the choice among type,
 * address and SMTP values, and the trimming or unwrapping of the value chosen; then the sender,
 * recipient and Reply-To exports built on them. Sender and recipient properties reach the code
 * through a lookup over a small map, so those tests need no store file, while the Reply-To test
 * fills a property list. Addresses and notes both gather in an ExportedMessage, and the tests
 * compare the two, since a changed or lost address is meant to be reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pst/export/message/address.h"
#include "pst/format/messaging/properties.h"
#include "pst/mail/message.h"
#include "pst/mail/one_off.h"

namespace pst {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Props = std::map<std::uint16_t, std::string>;

// The returned function holds the map by reference, so the map must outlive every call made
// through it. An id that is not in the map gives nullopt, which is not the same as a property
// stored with empty text.
TextLookup lookup(const Props& props) {
  return [&props](std::uint16_t id) -> std::optional<std::string> {
    const auto it = props.find(id);
    if (it == props.end()) return std::nullopt;
    return it->second;
  };
}

// The accepted list shows how loose the check is: one @ with something on both sides will do, so
// dots may lead or double up and letters outside ASCII pass.
TEST(Address, PlainAddresses) {
  for (const char* plain : {"ann@example.com", "a@b", "first.last+tag@sub-domain.example", "\u00FCser@b\u00FCcher.de",
                            ".a..b.@c", "x@\u00E9"}) {
    EXPECT_TRUE(is_plain_address(plain)) << plain;
  }
  // These cover a missing or second @, an empty side, white space (U+00A0 and U+3000 included),
  // brackets, separators, backslash and quotes, and control characters from U+0001 through DEL to
  // U+0090. In the last one \xC3 opens a two-byte UTF-8 sequence but @ follows, so the text is not
  // valid UTF-8.
  for (const char* not_plain : {"",
                                "ann",
                                "@example.com",
                                "ann@",
                                "a@b@c",
                                "ann smith@example.com",
                                "ann@example.com ",
                                "a\u00A0b@c",
                                "a\u3000@b",
                                "<ann@example.com>",
                                "a(b)@c",
                                "a[b]@c",
                                "a,b@c",
                                "a;b@c",
                                "a:b@c",
                                "a\\b@c",
                                "\"a\"@b",
                                "a\x7F@b",
                                "a\u0085@b",
                                "a\u0090@b",
                                "a\x01@b",
                                "a\xC3@b"}) {
    EXPECT_FALSE(is_plain_address(not_plain)) << not_plain;
  }
}

TEST(Address, PickSmtpAddress) {
  using O = std::optional<std::string>;
  struct Case {
    O type, address, smtp, expected;
  };
  const Case cases[] = {
      {"EX", "/o=Org/cn=ann", "ann@example.com", "ann@example.com"},
      {"ex", "/o=Org/cn=ann", "ann@example.com", "ann@example.com"},
      {"SMTP", "ann@example.com", std::nullopt, "ann@example.com"},
      {std::nullopt, "Ann <ann@example.com>", std::nullopt, "Ann <ann@example.com>"},
      {"eX", "ann@example.com", std::nullopt, std::nullopt},  // Exchange addresses are never used
      {"EXCH", "ann@example.com", std::nullopt, "ann@example.com"},
      {"SMTP", "no address here", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, " not checked ", " not checked "},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_smtp_address(c.type, c.address, c.smtp), c.expected);
}

TEST(Address, ExportAddressTrimsUnwrapsOrDrops) {
  struct Case {
    std::optional<std::string> candidate;
    std::optional<std::string> expected;
    std::vector<ExportNote> notes;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}},
      {"  ann@example.com\t", "ann@example.com", {}},
      {"Ann Smith < ann@example.com > (work)",
       "ann@example.com",
       {{"PST-W506", "sender: stored address is not a plain address; exported as <ann@example.com>"}}},
      {"Ann <not an address> <ann@example.com>",
       std::nullopt,
       {{"PST-W506", "sender: stored address is not an address; exported with the name only"}}},
      {"ann at example.com",
       std::nullopt,
       {{"PST-W506", "sender: stored address is not an address; exported with the name only"}}},
      {"ann>@example.com<",
       std::nullopt,
       {{"PST-W506", "sender: stored address is not an address; exported with the name only"}}},
  };
  for (const Case& c : cases) {
    // A fresh list for each case, so that the comparison sees just the notes of this one call.
    std::vector<ExportNote> notes;
    EXPECT_EQ(export_address(c.candidate, "sender", notes), c.expected);
    EXPECT_EQ(notes, c.notes);
  }
}

TEST(Address, SenderCases) {
  struct Case {
    const char* what;
    Props props;
    std::optional<MailAddress> from;
    // PST-W503 needs a name left without an address. With neither name nor address there is no
    // sender at all, and a rejected address then leaves PST-W506 alone.
    std::vector<std::string> note_codes;
  };
  const Case cases[] = {
      {"Exchange only",
       {{0x0C1A, "Ann"}, {0x0C1E, "EX"}, {0x0C1F, "/o=Org/cn=Recipients/cn=ann"}},
       MailAddress{"Ann", std::nullopt},
       {"PST-W503"}},
      {"lower-case ex with SMTP",
       {{0x0C1A, "Ann"}, {0x0C1E, "ex"}, {0x0C1F, "/o=Org"}, {0x5D01, "ann@example.com"}},
       MailAddress{"Ann", "ann@example.com"},
       {}},
      {"display form",
       {{0x0C1A, "Ann"}, {0x0C1F, "Ann Smith <ann@example.com>"}},
       MailAddress{"Ann", "ann@example.com"},
       {"PST-W506"}},
      {"no name, not an address", {{0x0C1F, "ann smith@example"}}, std::nullopt, {"PST-W506"}},
      {"represented sender",
       {{0x0042, "Boss"}, {0x0065, "boss@example.com"}},
       MailAddress{"Boss", "boss@example.com"},
       {}},
      {"sender name first",
       {{0x0042, "Boss"}, {0x0C1A, "Assistant"}, {0x5D02, "boss@example.com"}},
       MailAddress{"Assistant", "boss@example.com"},
       {}},
      {"Exchange sender falls back to the represented one",
       {{0x0C1A, "Ann"}, {0x0C1E, "EX"}, {0x0C1F, "/o=Org"}, {0x0064, "SMTP"}, {0x0065, "ann@example.com"}},
       MailAddress{"Ann", "ann@example.com"},
       {}},
      {"address without a name", {{0x0C1F, "ann@example.com"}}, MailAddress{"", "ann@example.com"}, {}},
      {"nothing", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExportedMessage message;
    export_sender(lookup(c.props), message);
    EXPECT_EQ(message.from, c.from);
    std::vector<std::string> codes;
    for (const ExportNote& n : message.notes) codes.push_back(n.code);
    EXPECT_EQ(codes, c.note_codes);
  }
}

// Type 2 goes to Cc and type 3 to Bcc; the other values tried here land in To.
TEST(Address, RecipientsLandByTypeWithTheirNotes) {
  ExportedMessage message;
  const Props to{{0x3001, "Ann"}, {0x3003, "ann@example.com"}};
  const Props cc{{0x3001, "Bob"}, {0x3002, "EX"}, {0x3003, "/o=Org/cn=bob"}};
  // The SMTP property is chosen unchecked but still passes through export_address, so its display
  // form is unwrapped with a note.
  const Props bcc{{0x3001, "Cy"}, {0x39FE, "Cy <cy@example.com>"}};
  const Props nobody{};
  export_recipient(1, lookup(to), message);
  export_recipient(2, lookup(cc), message);
  export_recipient(3, lookup(bcc), message);
  // A recipient without any property is kept as an empty entry in To, not dropped, and gets a note
  // like any other without an address.
  export_recipient(0, lookup(nobody), message);
  export_recipient(-1, lookup(to), message);
  export_recipient(0x10000002, lookup(to), message);  // flag bits make it no cc

  EXPECT_THAT(message.to, ElementsAre(MailAddress{"Ann", "ann@example.com"}, MailAddress{"", std::nullopt},
                                      MailAddress{"Ann", "ann@example.com"}, MailAddress{"Ann", "ann@example.com"}));
  EXPECT_THAT(message.cc, ElementsAre(MailAddress{"Bob", std::nullopt}));
  EXPECT_THAT(message.bcc, ElementsAre(MailAddress{"Cy", "cy@example.com"}));
  // Notes follow the order of the calls: Bob, Cy, then the empty recipient, whose missing name
  // leaves two spaces in the text. Ann adds none in her three calls.
  EXPECT_THAT(message.notes, ElementsAre(ExportNote{"PST-W503",
                                                    "recipient Bob has no Internet address (Exchange only); exported "
                                                    "with the name only"},
                                         ExportNote{"PST-W506",
                                                    "recipient Cy: stored address is not a plain address; exported as "
                                                    "<cy@example.com>"},
                                         ExportNote{"PST-W503",
                                                    "recipient  has no Internet address (Exchange only); exported with "
                                                    "the name only"}));
}

// The text has an @, so it is picked as a candidate, but the comma, the space and the second @
// make it no plain address and there are no brackets to unwrap. That gives PST-W506; the recipient
// is then left with a name alone, which gives PST-W503 after it.
TEST(Address, ARecipientWithABadAddressGetsBothNotes) {
  ExportedMessage message;
  const Props props{{0x3001, "Dee"}, {0x3003, "dee@home, dee@work"}};
  export_recipient(1, lookup(props), message);
  EXPECT_THAT(message.to, ElementsAre(MailAddress{"Dee", std::nullopt}));
  ASSERT_EQ(message.notes.size(), 2u);
  EXPECT_EQ(message.notes[0].message, "recipient Dee: stored address is not an address; exported with the name only");
  EXPECT_EQ(message.notes[1].code, "PST-W503");
  EXPECT_THAT(message.bcc, IsEmpty());
}

// Reply-To comes from the one-off SMTP entries with a plain address; the
// names stand in only where those give none and every name is an address.
TEST(Address, ReplyToFromEntriesElseFromNamesThatAreAddresses) {
  using mail::OneOffAddress;
  const std::vector<std::uint8_t> mixed =
      mail::one_off_entry_list(std::vector<OneOffAddress>{{"Ann", "SMTP", "ann@example.com"},
                                                          {"Ex Person", "EX", "/o=Org/ou=Site/cn=Recipients/cn=ex"},
                                                          {"BOB@example.com", "smtp", "bob@example.com"},
                                                          {"Carl", "SMTP", "carl smith@example.com"},
                                                          {" Dee ", "SMTP", " dee@example.com "},
                                                          {"Nobody", "SMTP", ""}});
  // A readable list that yields no SMTP address, so the names get their turn just as if there were
  // no entries.
  const std::vector<std::uint8_t> exchange_only =
      mail::one_off_entry_list(std::vector<OneOffAddress>{{"Ex Person", "EX", "/o=Org/cn=ex"}});
  struct Case {
    const char* what;
    std::optional<std::vector<std::uint8_t>> entries;
    std::optional<std::string> names;
    std::vector<MailAddress> reply_to;
    // Stores the names as an 8-bit string property instead of Unicode text.
    bool narrow_names = false;
  };
  const Case cases[] = {
      {"entries win over names",
       mixed,
       "Ann; Ex Person; zed@example.com",
       {{"Ann", "ann@example.com"}, {"", "bob@example.com"}, {"Dee", "dee@example.com"}}},
      {"names that are addresses",
       std::nullopt,
       "a@example.com;  b@example.com ;",
       {{"", "a@example.com"}, {"", "b@example.com"}}},
      {"names that are addresses, 8-bit", std::nullopt, "a@example.com", {{"", "a@example.com"}}, true},
      {"one name is no address", std::nullopt, "Ann; b@example.com", {}},
      {"entries of no SMTP address, names that are addresses", exchange_only, "x@example.com", {{"", "x@example.com"}}},
      {"entries of no SMTP address, a name", exchange_only, "Ex Person", {}},
      {"entries that do not read", std::vector<std::uint8_t>{9, 0, 0, 0, 1, 2}, "Ann", {}},
      {"nothing", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The bag writes into this list, which the export then reads, so it has to be declared first
    // and outlive the bag.
    logical::Properties props;
    mail::PropertyBag bag(props);
    if (c.entries) bag.binary(mail::kReplyRecipientEntries, *c.entries);
    if (c.names && c.narrow_names) {
      bag.set(mail::kReplyRecipientNames, pst::kPtypString8,
              std::vector<std::uint8_t>(c.names->begin(), c.names->end()));
    } else if (c.names) {
      bag.text(mail::kReplyRecipientNames, *c.names);
    }
    ExportedMessage message;
    export_reply_to(props.properties, message);
    EXPECT_EQ(message.reply_to, c.reply_to);
    // Unlike a bad sender or recipient address, a Reply-To entry or name that cannot be used is
    // passed over without a note, and so are entries that do not read.
    EXPECT_THAT(message.notes, IsEmpty());
  }
}

}  // namespace
}  // namespace pst
