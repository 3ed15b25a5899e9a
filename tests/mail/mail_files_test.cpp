// The mail readers over real files made by other programs and over damaged
// input: every real file reads, nothing crashes, hangs or grows without end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ole_msg.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/mail/eml_reader.h"
#include "pst/mail/mbox_reader.h"
#include "pst/mail/msg_reader.h"
#include "pst/mail/one_off.h"

namespace pst::mail {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::vector<fs::path> fixtures(const char* kind) {
  std::vector<fs::path> out;
  const fs::path dir = fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / kind;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RealMailFiles, EveryEmlReadsWithSenderAndBody) {
  const auto files = fixtures("eml");
  ASSERT_FALSE(files.empty());
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.filename().string());
    auto message = read_eml(read_file(path));
    ASSERT_TRUE(message) << message.error().to_string();
    EXPECT_TRUE(text_of(message->properties, tag::kSenderName) || text_of(message->properties, tag::kSubject))
        << "neither sender nor subject";
    EXPECT_TRUE(find(message->properties, tag::kBody) || find(message->properties, tag::kHtml) ||
                !message->attachments.empty())
        << "nothing of a body";
    EXPECT_TRUE(text_of(message->properties, tag::kTransportMessageHeaders));
  }
}

TEST(RealMailFiles, EmlInlineImagesAndAttachments) {
  const fs::path dir = fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "eml";
  auto with_both = read_eml(read_file(dir / "EmailWithAttandEmbedded.eml"));
  ASSERT_TRUE(with_both);
  std::size_t inline_images = 0;
  std::size_t plain = 0;
  for (const MailAttachment& a : with_both->attachments) {
    if (i32_of(a.properties, tag::kAttachFlags) == tag::kAttachMhtmlRef) {
      ++inline_images;
      EXPECT_TRUE(text_of(a.properties, tag::kAttachContentId));
    } else {
      ++plain;
    }
    EXPECT_FALSE(binary_of(a.properties, tag::kAttachDataBinary).value_or(Bytes{}).empty());
  }
  EXPECT_EQ(inline_images, 2u);
  EXPECT_EQ(plain, 1u);
  EXPECT_TRUE(find(with_both->properties, tag::kHtml));
  EXPECT_EQ(i32_of(with_both->properties, tag::kInternetCodepage), 20127) << "us-ascii HTML keeps its code page";
}

TEST(RealMailFiles, EveryMsgReadsAsItStands) {
  const auto files = fixtures("msg");
  ASSERT_FALSE(files.empty());
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.filename().string());
    auto message = read_msg(read_file(path));
    ASSERT_TRUE(message) << message.error().to_string();
    EXPECT_TRUE(text_of(message->properties, tag::kMessageClass));
    EXPECT_GT(message->properties.properties.size(), 10u);
  }
  auto nested = read_msg(read_file(fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "msg" / "msgInMsg.msg"));
  ASSERT_TRUE(nested);
  const bool has_embedded = std::any_of(nested->attachments.begin(), nested->attachments.end(),
                                        [](const MailAttachment& a) { return !a.embedded.empty(); });
  EXPECT_TRUE(has_embedded);
  EXPECT_FALSE(nested->names.empty());
}

TEST(RealMailFiles, MboxSplitsIntoMessagesThatRead) {
  const auto files = fixtures("mbox");
  ASSERT_FALSE(files.empty());
  for (const fs::path& path : files) {
    std::ifstream in(path, std::ios::binary);
    MboxReader reader(in);
    std::size_t count = 0;
    while (auto m = reader.next()) {
      ++count;
      auto message = read_eml(bytes(m->text));
      EXPECT_TRUE(message) << path << " message " << count << ": " << message.error().to_string();
    }
    EXPECT_GE(count, 1u) << path;
  }
}

TEST(Mbox, SplitsOnPostmarksAndUnescapes) {
  const std::string text =
      "From a@example.com Mon Jan  1 10:00:00 2024\n"
      "Subject: one\n\n"
      "body\n"
      ">From here on, escaped\n"
      ">>From twice\n"
      "\n"
      "From here on, not a postmark\n"
      "\n"
      "From b@example.com Tue Jan  2 11:00:00 2024\n"
      "Subject: two\n\n"
      "second\n";
  std::istringstream in(text);
  MboxReader reader(in);
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->postmark, "From a@example.com Mon Jan  1 10:00:00 2024");
  EXPECT_EQ(first->text, "Subject: one\n\nbody\nFrom here on, escaped\n>From twice\n\nFrom here on, not a postmark\n");
  auto second = reader.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "Subject: two\n\nsecond\n");
  EXPECT_FALSE(reader.next());
}

TEST(Mbox, AFileWithoutPostmarkIsNoMbox) {
  for (const char* text : {"", "\n\n", "Subject: x\n\nbody\n", "From nobody\n"}) {
    std::istringstream in(text);
    MboxReader reader(in);
    EXPECT_FALSE(reader.is_mbox()) << text;
    EXPECT_FALSE(reader.next());
  }
}

TEST(Mbox, AMessageOverTheCapIsCut) {
  std::string text = "From a@b Mon Jan  1 10:00:00 2024\nSubject: big\n\n" + std::string(5000, 'x') + "\n";
  std::istringstream in(text);
  MboxReader reader(in, 1000);
  auto m = reader.next();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->cut);
  EXPECT_LE(m->text.size(), 1000u);
}

// The file is read in blocks and a line of 1 MiB or more in pieces: a line
// read across two blocks, and the pieces of a long one, mean what they
// would whole.
TEST(Mbox, LinesAcrossReadsAndLongLinesKeepTheirMeaning) {
  const std::string postmark = "From a@b Mon Jan  1 10:00:00 2024";
  std::string filler;
  for (int i = 0; i < 700; ++i) filler += std::string(99, 'f') + "\r\n";  // past the first read
  const std::string piece(std::size_t{1} << 20, 'y');
  // Its second piece starts with an escape and a postmark, its last is a line end alone.
  const std::string long_line = piece + ">" + postmark + piece.substr(postmark.size() + 1);
  struct Case {
    const char* name;
    std::string input;
    std::size_t cap;
    std::vector<std::string> texts;
    bool cut;
  } cases[] = {
      {"across reads",
       postmark + "\r\n" + filler + ">From x\r\n\r\n" + postmark + "\r\nsecond",
       1u << 30,
       {filler + "From x\r\n", "second"},
       false},
      {"pieces of a long line",
       postmark + "\n\n" + long_line + "\n" + postmark + "\nend\n",
       1u << 30,
       {"\n" + long_line + "\n" + postmark + "\nend\n"},
       false},
      {"a long line over the cap", postmark + "\na\n" + piece + piece + "\nb\n", (3u << 20) / 2, {"a\nb\n"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    MboxReader reader(in, c.cap);
    std::vector<std::string> texts;
    bool cut = false;
    while (auto m = reader.next()) {
      EXPECT_EQ(m->postmark, postmark);
      texts.push_back(std::move(m->text));
      cut = cut || m->cut;
    }
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(cut, c.cut);
  }
}

TEST(Eml, SubjectPrefixSplitsAsOutlookDoes) {
  struct Case {
    const char* subject;
    const char* prefix;
    const char* normalized;
  } cases[] = {
      {"RE: Hello", "RE: ", "Hello"}, {"Fwd: Hello", "Fwd: ", "Hello"},
      {"Sale: now", "", "Sale: now"}, {"12: numbers", "", "12: numbers"},
      {"RE:Hello", "", "RE:Hello"},   {"", "", ""},
      {"AW: ", "AW: ", ""},
  };
  for (const Case& c : cases) {
    const SplitSubject split = split_subject(c.subject);
    EXPECT_EQ(split.prefix, c.prefix) << c.subject;
    EXPECT_EQ(split.normalized, c.normalized) << c.subject;
  }
}

TEST(Eml, HeadersBecomeOutlookProperties) {
  const std::string text =
      "From: =?utf-8?q?J=C3=B6rg?= <jorg@example.com>\r\n"
      "To: Ann <ann@example.com>, bob@example.com\r\n"
      "Cc: Team: carl@example.com, dora@example.com;\r\n"
      "Subject: RE: =?iso-8859-1?q?caf=E9?=\r\n"
      "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
      "Message-ID: <id-1@example.com>\r\n"
      "In-Reply-To: <id-0@example.com>\r\n"
      "Importance: high\r\n"
      "Status: O\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "Hello\r\n";
  auto m = read_eml(bytes(text));
  ASSERT_TRUE(m);
  const auto& p = m->properties;
  EXPECT_EQ(text_of(p, tag::kSubject), "RE: café");
  EXPECT_EQ(text_of(p, tag::kSubjectPrefix), "RE: ");
  EXPECT_EQ(text_of(p, tag::kNormalizedSubject), "café");
  EXPECT_EQ(text_of(p, tag::kSenderName), "Jörg");
  EXPECT_EQ(text_of(p, tag::kSenderSmtpAddress), "jorg@example.com");
  EXPECT_EQ(text_of(p, tag::kInternetMessageId), "<id-1@example.com>");
  EXPECT_EQ(text_of(p, tag::kInReplyToId), "<id-0@example.com>");
  EXPECT_EQ(i32_of(p, tag::kImportance), 2);
  EXPECT_EQ(i32_of(p, tag::kMessageFlags), 0) << "Status without R is unread";
  EXPECT_EQ(time_of(p, tag::kClientSubmitTime), filetime_from_unix(1704103200));
  EXPECT_EQ(text_of(p, tag::kBody), "Hello\r\n");
  ASSERT_EQ(m->recipients.size(), 4u);
  EXPECT_EQ(text_of(m->recipients[0], tag::kDisplayName), "Ann");
  EXPECT_EQ(text_of(m->recipients[1], tag::kDisplayName), "bob@example.com");
  EXPECT_EQ(i32_of(m->recipients[2], tag::kRecipientType), tag::kRecipientCc);
  EXPECT_EQ(text_of(m->recipients[3], tag::kSmtpAddress), "dora@example.com");
  EXPECT_EQ(text_of(p, tag::kDisplayTo), "Ann; bob@example.com");
}

// Each mailbox of To, Cc and Bcc is a row of its own, groups opened, in the
// order of the headers; a mailbox with neither name nor address is none,
// 8-bit text in a header reads as GMime's fallback charset gives it, and a
// name that a long header was folded in reads as one line.
// A mail program folds a long header into several encoded words of one
// charset, each padded where its bytes end; every word must come across,
// in a subject, a name and an attachment's file name alike.
TEST(Eml, FoldedEncodedWordsReadWhole) {
  const std::string text =
      "From: =?utf-8?B?WWFt?= =?utf-8?B?YWRh?= <yamada@example.jp>\r\n"
      "To: =?UTF-8?B?QW4=?=\r\n =?utf-8?B?bg==?= <ann@example.com>, =?utf-8?B?QW4=?= <an@example.com>\r\n"
      "Subject: =?iso-2022-jp?B?GyRCJE8kJBsoQjogMyB2b3RlIGl0ZW1zOiAbJEIkTyQkGyhCOw==?=\r\n"
      "\t=?iso-2022-jp?B?GyRCJCQkJCQoGyhCOxskQiQ/JFYkcxsoQg==?= =?utf-8?Q?_=E2=9C=93?= and =?utf-8?B?YWI=?=\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n"
      "\r\n"
      "--b\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "body\r\n"
      "--b\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Disposition: attachment; filename=\"=?utf-8?B?44Gv44GE?= =?utf-8?B?5Y+W?=.txt\"\r\n"
      "\r\n"
      "x\r\n"
      "--b--\r\n";
  auto m = read_eml(bytes(text));
  ASSERT_TRUE(m);
  EXPECT_EQ(text_of(m->properties, tag::kSubject),
            "\xE3\x81\xAF\xE3\x81\x84: 3 vote items: \xE3\x81\xAF\xE3\x81\x84;\xE3\x81\x84\xE3\x81\x84\xE3\x81\x88;"
            "\xE3\x81\x9F\xE3\x81\xB6\xE3\x82\x93 \xE2\x9C\x93 and ab");
  EXPECT_EQ(text_of(m->properties, tag::kSenderName), "Yamada");
  ASSERT_EQ(m->recipients.size(), 2u);
  EXPECT_EQ(text_of(m->recipients[0], tag::kDisplayName), "Ann");
  EXPECT_EQ(text_of(m->recipients[1], tag::kDisplayName), "An");
  ASSERT_EQ(m->attachments.size(), 1u);
  EXPECT_EQ(text_of(m->attachments[0].properties, tag::kAttachLongFilename),
            "\xE3\x81\xAF\xE3\x81\x84\xE5\x8F\x96.txt");
}

TEST(Eml, RecipientRowsFollowTheAddressLists) {
  const std::string text =
      "From: First\r\n Last <first@example.com>, second@example.com\r\n"
      "Sender: =?utf-8?q?S=C3=A9n?= <sen@example.com>\r\n"
      "To: Ann <ann@example.com>, Team: carl@example.com, \"Dora D\" <dora@example.com>;, bob@example.com, 3CX\r\n"
      " Exchange\r\n\tConnector <3cx@example.com>\r\n"
      "Cc: Empty:;, \"\" <>, =?iso-8859-1?q?Ren=E9?= <rene@example.com>\r\n"
      "Bcc: Who <who>, \xE9ve <eve@example.com>\r\n"
      "Subject: rows\r\n"
      "\r\n"
      "Hello\r\n";
  auto m = read_eml(bytes(text));
  ASSERT_TRUE(m);
  struct Row {
    std::int32_t type;
    std::string name, address;
  };
  const Row rows[] = {
      {tag::kRecipientTo, "Ann", "ann@example.com"},
      {tag::kRecipientTo, "carl@example.com", "carl@example.com"},
      {tag::kRecipientTo, "Dora D", "dora@example.com"},
      {tag::kRecipientTo, "bob@example.com", "bob@example.com"},
      {tag::kRecipientTo, "3CX Exchange\tConnector", "3cx@example.com"},
      {tag::kRecipientCc, "Ren\xC3\xA9", "rene@example.com"},
      {tag::kRecipientBcc, "Who", "who"},
      {tag::kRecipientBcc, "\xC3\xA9ve", "eve@example.com"},
  };
  ASSERT_EQ(m->recipients.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    logical::Properties expected;
    PropertyBag(expected)
        .i32(tag::kRecipientType, rows[i].type)
        .text(tag::kDisplayName, rows[i].name)
        .text(tag::kAddressType, "SMTP")
        .text(tag::kEmailAddress, rows[i].address)
        .text(tag::kSmtpAddress, rows[i].address)
        .i32(tag::kObjectType, tag::kObjectTypeMailUser)
        .i32(tag::kDisplayType, 0)
        .i32(tag::kRowId, static_cast<std::int32_t>(i));
    EXPECT_TRUE(m->recipients[i] == expected) << text_of(m->recipients[i], tag::kDisplayName).value_or("(none)");
  }
  const auto& p = m->properties;
  EXPECT_EQ(text_of(p, tag::kDisplayTo), "Ann; carl@example.com; Dora D; bob@example.com; 3CX Exchange\tConnector");
  EXPECT_EQ(text_of(p, tag::kDisplayCc), "Ren\xC3\xA9");
  EXPECT_EQ(text_of(p, tag::kDisplayBcc), "Who; \xC3\xA9ve");
  EXPECT_EQ(text_of(p, tag::kSenderName), "S\xC3\xA9n");
  EXPECT_EQ(text_of(p, tag::kSenderSmtpAddress), "sen@example.com");
  EXPECT_EQ(text_of(p, tag::kSentRepresentingName), "First Last");
  EXPECT_EQ(text_of(p, tag::kSentRepresentingSmtpAddress), "first@example.com");

  // Without Sender the first From is the sender too.
  auto plain = read_eml(bytes("From: Only <only@example.com>, other@example.com\r\nSubject: s\r\n\r\nx\r\n"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(text_of(plain->properties, tag::kSenderName), "Only");
  EXPECT_EQ(text_of(plain->properties, tag::kSentRepresentingSmtpAddress), "only@example.com");
  EXPECT_TRUE(plain->recipients.empty());
  EXPECT_EQ(find(plain->properties, tag::kDisplayTo), nullptr);
}

Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// PidTagReplyRecipientEntries of "reply@reply.com" as a real MSG of the
// corpus holds it (fcacd13, Message2.msg): one one-off entry, Unicode
// strings, no rich text, the entry padded to four bytes.
const Bytes kRealReplyEntries = hex_bytes(
    "01000000680000006200000000000000812b1fa4bea310199d6e00dd010f540200000180"
    "7200650070006c00790040007200650070006c0079002e0063006f006d00000053004d00"
    "5400500000007200650070006c00790040007200650070006c0079002e0063006f006d00"
    "00000000");

// Reply-To becomes the entry IDs and names Outlook keeps: a mailbox each,
// groups opened, a nameless one under its address; what GMime reads of a
// damaged field is kept and the message always reads.
TEST(Eml, ReplyToBecomesEntryIdsAndNames) {
  struct Case {
    std::string field;
    std::vector<OneOffAddress> entries;  // none: neither property
  };
  const auto smtp = [](std::string name, std::string address) { return OneOffAddress{name, "SMTP", address}; };
  const Case cases[] = {
      {"reply@reply.com", {smtp("reply@reply.com", "reply@reply.com")}},
      {"=?utf-8?q?J=C3=B6rg_M=C3=BCller?= <jorg@example.com>, help@example.com",
       {smtp("J\xC3\xB6rg M\xC3\xBCller", "jorg@example.com"), smtp("help@example.com", "help@example.com")}},
      {"Team: carl@example.com, \"Desk, Help\" <desk@example.com>;, dora@example.com",
       {smtp("carl@example.com", "carl@example.com"), smtp("Desk, Help", "desk@example.com"),
        smtp("dora@example.com", "dora@example.com")}},
      {"a@example.com,,, ,b@example.com",
       {smtp("a@example.com", "a@example.com"), smtp("b@example.com", "b@example.com")}},
      {"Ann (a comment) <ann@example.com", {smtp("Ann", "ann@example.com")}},
      {"=?utf-8?q?broken <x@example.com>", {smtp("=?utf-8?q?broken", "x@example.com")}},
      {"\xE9ve <eve@example.com>", {smtp("\xC3\xA9ve", "eve@example.com")}},
      {"", {}},
      {"undisclosed-recipients:;", {}},
      {"just some words", {}},
      {"<>", {}},
      {"@@@", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto m = read_eml(bytes("From: Ann <ann@example.com>\r\nReply-To: " + c.field + "\r\nSubject: s\r\n\r\nhi\r\n"));
    ASSERT_TRUE(m);
    EXPECT_EQ(text_of(m->properties, tag::kSubject), "s");
    const auto entries = binary_of(m->properties, kReplyRecipientEntries);
    if (c.entries.empty()) {
      EXPECT_FALSE(entries);
      EXPECT_FALSE(text_of(m->properties, kReplyRecipientNames));
      continue;
    }
    ASSERT_TRUE(entries);
    std::vector<std::optional<OneOffAddress>> expected(c.entries.begin(), c.entries.end());
    EXPECT_EQ(read_entry_list(*entries), expected);
    std::string names;
    for (const OneOffAddress& a : c.entries) names += (names.empty() ? "" : "; ") + a.name;
    EXPECT_EQ(text_of(m->properties, kReplyRecipientNames), names);
  }
  auto real = read_eml(bytes("From: s@example.com\r\nReply-To: reply@reply.com\r\n\r\nhi\r\n"));
  ASSERT_TRUE(real);
  EXPECT_EQ(binary_of(real->properties, kReplyRecipientEntries), kRealReplyEntries) << "as Outlook lays it out";
}

// A FlatEntryList is read as far as its bytes go: its counts never reach
// past them, an entry that is no one-off entry ID is kept as none, and
// 8-bit one-off strings read as UTF-8.
TEST(OneOff, EntryListsReadAsFarAsTheirBytesGo) {
  const OneOffAddress reply{"reply@reply.com", "SMTP", "reply@reply.com"};
  const OneOffAddress ann{"Ann", "SMTP", "ann@example.com"};
  const Bytes two = one_off_entry_list(std::vector<OneOffAddress>{reply, ann});
  const auto with = [](Bytes b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  Bytes book_entry = two;  // the first entry names an address book, not the one-off provider
  book_entry[8 + 4 + 4] ^= 0xFF;
  // One entry of 8-bit strings (no Unicode flag): "Bo", "SMTP", "bo@x.example".
  Bytes narrow = {1, 0, 0, 0, 52, 0, 0, 0, 45, 0, 0, 0, 0, 0, 0, 0};
  narrow.insert(narrow.end(), kRealReplyEntries.begin() + 16, kRealReplyEntries.begin() + 32);
  for (std::uint8_t b : {0, 0, 1, 0}) narrow.push_back(b);
  for (char c : std::string_view("Bo\0SMTP\0bo@x.example\0", 21)) narrow.push_back(static_cast<std::uint8_t>(c));
  narrow.insert(narrow.end(), 3, 0);

  struct Case {
    const char* what;
    Bytes list;
    std::vector<std::optional<OneOffAddress>> entries;
  };
  const Case cases[] = {
      {"as written", two, {reply, ann}},
      {"the real file's", kRealReplyEntries, {reply}},
      {"a count past the entries", with(two, 0, 9), {reply, ann}},
      {"a count short of them", with(two, 0, 1), {reply}},
      {"a size of entries past the bytes", with(two, 4, 0xFFFFFFF0), {reply, ann}},
      {"an entry's size past the list", with(two, 8, 0x7FFFFFFF), {}},
      {"cut inside the second entry", Bytes(two.begin(), two.end() - 20), {reply}},
      {"an address-book entry", book_entry, {std::nullopt, ann}},
      {"8-bit strings", narrow, {OneOffAddress{"Bo", "SMTP", "bo@x.example"}}},
      {"no header", Bytes{1, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_entry_list(c.list), c.entries);
  }
  // A string cut short ends with its entry; the entry still counts.
  Bytes cut = one_off_entry_list(std::vector<OneOffAddress>{ann});
  cut.resize(cut.size() - 8);
  cut = with(with(cut, 4, static_cast<std::uint32_t>(cut.size() - 8)), 8, static_cast<std::uint32_t>(cut.size() - 12));
  const auto read = read_entry_list(cut);
  ASSERT_EQ(read.size(), 1u);
  ASSERT_TRUE(read[0]);
  EXPECT_EQ(read[0]->name, "Ann");
  EXPECT_TRUE(std::string("ann@example.com").starts_with(read[0]->address)) << read[0]->address;
  // Only SMTP entries with an address are carried as mail addresses.
  const Bytes mixed = one_off_entry_list(std::vector<OneOffAddress>{
      {"Ex", "EX", "/o=Org/cn=Ex"}, {"Lower", "smtp", "low@example.com"}, {"None", "SMTP", ""}, ann});
  EXPECT_EQ(smtp_entries(mixed), (std::vector<OneOffAddress>{{"Lower", "smtp", "low@example.com"}, ann}));
}

// Damaged and hostile inputs: each either reads or is refused with PST-E007.
TEST(Eml, DamagedInputReadsAsWellAsItCan) {
  std::string deep = "From: a@b\r\nSubject: deep\r\n";
  for (int i = 0; i < 1000; ++i) {
    deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) +
            "\r\n";
  }
  deep += "Content-Type: text/plain\r\n\r\ninnermost\r\n";
  const std::string long_header = "From: a@b\r\nSubject: " + std::string(1 << 20, 'x') + "\r\n\r\nbody\r\n";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  } cases[] = {
      {"empty", "", false},
      {"blank", "\r\n\r\n", false},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11), false},
      {"no closing boundary",
       "From: a@b\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Type: text/plain\r\n\r\nhi\r\n",
       true},
      {"broken base64",
       "From: a@b\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Type: application/pdf; "
       "name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n@@@!!!QUJD===ZZ\r\n--x--\r\n",
       true},
      {"broken quoted-printable", "From: a@b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=ZZ=4=\r\nend=\r\n",
       true},
      {"8-bit header in an unknown charset", "From: \xe9\xe8\xff <a@b>\r\nSubject: \xc3\x28\xa0\xa1\r\n\r\nx\r\n",
       true},
      {"1 MB header line", long_header, true},
      {"multiparts 1,000 deep", deep, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_eml(bytes(c.text));
    ASSERT_EQ(static_cast<bool>(m), c.reads) << (m ? "" : m.error().to_string());
    if (!m) {
      EXPECT_EQ(m.error().code, "PST-E007");
      continue;
    }
    EXPECT_TRUE(text_of(m->properties, tag::kSenderName));
  }
}

TEST(Msg, DamagedFilesAreRefusedOrReadInPart) {
  const Bytes sound = read_file(fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "msg" / "WithEmbeddedMsg.msg");
  ASSERT_FALSE(sound.empty());
  EXPECT_EQ(read_msg({}).error().code, "PST-E007");
  EXPECT_EQ(read_msg(bytes("not a compound file at all")).error().code, "PST-E007");
  // Every 512-byte prefix: refused or read, never a crash.
  for (std::size_t size = 0; size < sound.size(); size += 512) {
    (void)read_msg(std::span(sound).first(size));
  }
  // Directory entries pointing at one another: flip the sibling and child
  // fields of every directory entry to name entry 0.
  Bytes cyclic = sound;
  const std::uint32_t dir_sector = cyclic[48] | cyclic[49] << 8 | cyclic[50] << 16 | cyclic[51] << 24;
  const std::size_t dir_at = 512 + static_cast<std::size_t>(dir_sector) * 512;
  for (std::size_t e = dir_at; e + 128 <= std::min(cyclic.size(), dir_at + 512); e += 128) {
    for (std::size_t field : {68u, 72u, 76u}) std::fill_n(cyclic.begin() + e + field, 4, 0);
  }
  (void)read_msg(cyclic);
}

// A PtypString8 stream that holds UTF-16LE text (a writer's slip, seen in
// real files) reads as the Unicode text it is; 8-bit text, and a value
// whose NULs do not make UTF-16 of it, stay 8-bit as they stand.
TEST(Msg, AnEightBitStreamOfUtf16ReadsAsUnicode) {
  using testing::detail::utf16;
  const auto with = [](Bytes b, std::initializer_list<std::uint8_t> more) {
    b.insert(b.end(), more);
    return b;
  };
  struct Case {
    const char* name;
    Bytes stream;
    std::uint16_t type;
    Bytes value;
  } cases[] = {
      {"UTF-16 ending in a line break", utf16("Bold.\r\n"), kPtypString, utf16("Bold.\r\n")},
      {"UTF-16 with its terminator", with(utf16("Bold"), {0, 0}), kPtypString, utf16("Bold")},
      {"UTF-16 past Latin", {'a', 0, 0x2D, 0x4E, 0x87, 0x65}, kPtypString, {'a', 0, 0x2D, 0x4E, 0x87, 0x65}},
      {"UTF-16 with a surrogate pair", {0x3D, 0xD8, 0x00, 0xDE, 'a', 0}, kPtypString, {0x3D, 0xD8, 0x00, 0xDE, 'a', 0}},
      {"8-bit text", bytes(std::string_view("caf\xE9\0", 5)), kPtypString8, bytes("caf\xE9")},
      // 8-bit text after all: a text of the store ends at its first NUL,
      // so each one inside is kept as U+FFFD (its UTF-8) and the text goes on.
      {"a NUL unit inside", bytes(std::string_view("ab\0\0cd", 6)), kPtypString8,
       bytes("ab\xEF\xBF\xBD\xEF\xBF\xBD"
             "cd")},
      {"an odd length", bytes(std::string_view("a\0b\0c", 5)), kPtypString8,
       bytes("a\xEF\xBF\xBD"
             "b\xEF\xBF\xBD"
             "c")},
      {"a lone surrogate", {0x00, 0xD8, 'a', 0}, kPtypString8, {0xEF, 0xBF, 0xBD, 0xD8, 'a'}},
      {"a stray NUL that pairs up", bytes(std::string_view("first\0line", 10)), kPtypString8,
       bytes("first\xEF\xBF\xBDline")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_msg(testing::msg_with_values({{0x1000001E, c.stream}}));
    ASSERT_TRUE(m) << m.error().to_string();
    const LogicalProperty* body = find(m->properties, tag::kBody);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->prop_type, c.type);
    EXPECT_EQ(body->value, c.value);
  }
}

// A NUL inside a Unicode text (a body a program cut badly, or padded inside)
// is kept as U+FFFD, the text after it whole, with a note naming how many.
TEST(Msg, TextAfterANulIsKeptWithANote) {
  using testing::detail::utf16;
  Bytes stream = utf16("first line\r\nsecond");
  stream.insert(stream.end(), {0, 0});
  const Bytes tail = utf16("third line\r\n");
  stream.insert(stream.end(), tail.begin(), tail.end());
  stream.insert(stream.end(), {0, 0, 0, 0});  // its terminator, dropped
  auto m = read_msg(testing::msg_with_values({{0x1000001F, stream}}));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(text_of(m->properties, tag::kBody), "first line\r\nsecond\xEF\xBF\xBDthird line\r\n");
  ASSERT_EQ(m->notes.size(), 1u);
  EXPECT_EQ(m->notes[0].message, nuls_kept_note(1).message);
}

// A root directory entry with siblings, which a compound file must not have:
// libgsf made each sibling a root of its own and never freed it (the sanitizer
// suite's leak check catches that). The siblings are no part of the tree,
// so the message reads as the sound file does; the fuzzer's own finding too.
TEST(Msg, ARootEntryWithSiblingsReadsAsWithout) {
  const Bytes sound = read_file(fs::path(QUELLBOX_SHARED_DIR) / "fixtures" / "msg" / "WithEmbeddedMsg.msg");
  ASSERT_FALSE(sound.empty());
  const std::uint32_t dir_sector = sound[48] | sound[49] << 8 | sound[50] << 16 | sound[51] << 24;
  const std::size_t root = 512 + static_cast<std::size_t>(dir_sector) * 512;
  Bytes siblings = sound;
  for (std::size_t field : {68u, 72u}) {
    std::fill_n(siblings.begin() + root + field, 4, 0);
    siblings[root + field] = field == 68 ? 1 : 2;
  }
  auto want = read_msg(sound);
  auto got = read_msg(siblings);
  ASSERT_TRUE(want && got);
  EXPECT_EQ(got->properties.properties.size(), want->properties.properties.size());
  EXPECT_EQ(got->recipients.size(), want->recipients.size());
  ASSERT_EQ(got->attachments.size(), want->attachments.size());
  EXPECT_EQ(got->attachments.size(), 1u);

  const Bytes found = read_file(fs::path(QUELLBOX_SOURCE_DIR) / "fuzz" / "corpus" / "msg" / "msg-reader-leak");
  ASSERT_FALSE(found.empty());
  (void)read_msg(found);
}

// The EML reader lends GMime the input in a GByteArray and must free the
// array itself; it did not, 40 bytes on every EML. GLib's own slabs hid
// that from the leak check until the sanitizer runs took GLib's small
// blocks from malloc (G_SLICE=always-malloc): the fuzzer's 41-byte finding
// reads, and the suite's leak check now sees such a loss.
TEST(Eml, TheFuzzersLeakFindingReadsAndFreesAll) {
  const Bytes found = read_file(fs::path(QUELLBOX_SOURCE_DIR) / "fuzz" / "corpus" / "mail" / "eml-reader-leak");
  ASSERT_EQ(found.size(), 41u);
  auto m = read_eml(found);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(text_of(m->properties, tag::kSubject), "x");
}

}  // namespace
}  // namespace pst::mail
