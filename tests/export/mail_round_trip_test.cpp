// Stored messages written as mail files and read back by our own readers:
// EML (and MBOX) through the conversion, MSG from the logical nodes, all
// inside a ZIP. What is compared: subject, addresses, bodies, attachment
// bytes and names, attached messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "../builder-tests/external.h"
#include "pst/export/mail/eml_writer.h"
#include "pst/export/mail/mapi_message.h"
#include "pst/export/mail/zip_deflate.h"
#include "pst/export/mail/zip_names.h"
#include "pst/export/mail/zip_read.h"
#include "pst/export/mail/zip_scan.h"
#include "pst/export/mail/zip_writer.h"
#include "pst/export/message/export.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/tags.h"
#include "pst/mail/eml_reader.h"
#include "pst/mail/mbox_reader.h"
#include "pst/mail/msg_format.h"
#include "pst/mail/msg_reader.h"
#include "pst/mail/msg_writer.h"
#include "pst/mail/one_off.h"
#include "run_program.h"
#include "store_fixture.h"

namespace pst::mail {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
constexpr std::int64_t kBase = 1'700'000'000;

// Two helpers for the two sides: this one makes input for the builder, as_bytes makes input for
// the readers and the ZIP writer.
pstb::Bytes bytes(std::string_view s) { return pstb::Bytes(s.begin(), s.end()); }
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Text with LF line ends and none at the end: a body that is the message's
// only part gains a last line end in a mail file.
std::string lf(std::string s) {
  // Every CR goes, so CRLF and LF texts compare equal: "a\r\nb\r\n" becomes "a\nb". A bare CR is
  // lost as well, so this cannot show whether one survived.
  std::erase(s, '\r');
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
// An absent value gets a text of its own, so that it does not pass for an empty one.
std::string lf(const std::optional<Bytes>& b) { return b ? lf(std::string(b->begin(), b->end())) : "(none)"; }

// Sets the address twice, as the plain address and as the SMTP one. That is why the argument is
// copied here and not moved.
pstb::Address smtp(std::string name, std::string address) {
  return {.name = std::move(name), .address = address, .type = "SMTP", .smtp = address};
}

// The message attached to the second one of messages(). It has a recipient and a file of its own,
// so the comparison has something to check one level down.
std::shared_ptr<const pstb::Message> inner_message() {
  pstb::Message m;
  m.subject = "Inner note";
  m.sender = smtp("Carl Inner", "carl@example.com");
  m.body = "the attached message's body";
  m.submit_time = pstb::filetime_from_unix(kBase - 3600);
  m.recipients = {{smtp("Dora", "dora@example.com"), 1}};
  m.attachments = {{.filename = "inner.txt", .data = bytes("inner bytes")}};
  return std::make_shared<const pstb::Message>(std::move(m));
}

// Messages with every part a mail file carries.
std::vector<pstb::Message> messages() {
  // Makes fresh copies on each call, in a fixed order: the plain message is 0, the HTML one with
  // files 1, the HTML-only one 2. Tests pair these positions with Built::nid, so a new message
  // belongs at the end.
  std::vector<pstb::Message> out;
  pstb::Message plain;
  // A subject prefix to strip, then characters outside ASCII, so the subject header has to be
  // encoded.
  plain.subject = "\x01\x04RE: Plain \xc3\xa9t\xc3\xa9 \xe2\x82\xac";
  plain.sender = smtp("J\xc3\xb6rg Sender", "jorg@example.com");
  plain.submit_time = pstb::filetime_from_unix(kBase);
  // "From " at a line's start would split an MBOX if it were not quoted, and a line with a single
  // dot has a meaning of its own in mail transport.
  plain.body = "Line one\nFrom the start of a line\n.\nend";
  // The numbers are the recipient types: 1 is To, 2 is Cc and 3 is Bcc.
  plain.recipients = {{smtp("Ann", "ann@example.com"), 1},
                      {smtp("Bob", "bob@example.com"), 2},
                      {smtp("Hidden", "hidden@example.com"), 3}};
  plain.message_id = "<plain@example.com>";
  plain.in_reply_to = "<earlier@example.com>";
  // The comma in the first name forces quotes in a header, or it would read as two addresses. The
  // second has its address for a name, which stands for no name at all.
  const std::vector<OneOffAddress> reply_to = {{"Desk, Help", "SMTP", "desk@example.com"},
                                               {"nameless@example.com", "SMTP", "nameless@example.com"}};
  plain.extra.binary(kReplyRecipientEntries, one_off_entry_list(reply_to))
      .text(kReplyRecipientNames, "Desk, Help; nameless@example.com");
  out.push_back(plain);

  pstb::Message rich;
  rich.subject = "HTML with an inline image and files";
  rich.sender = smtp("Ann", "ann@example.com");
  rich.submit_time = pstb::filetime_from_unix(kBase + 60);
  rich.body = "plain alternative";
  // 0xE9 is an e with an acute accent in code page 1252, set on the next line, and not valid UTF-8
  // here. The bytes and their code page must therefore travel together.
  rich.html = bytes("<html><body>caf\xe9 <img src=\"cid:logo@x\"></body></html>");
  rich.codepage = 1252;
  rich.recipients = {{smtp("Bob", "bob@example.com"), 1}};
  pstb::Bytes binary;
  // Steps of 7 go through all 256 byte values before repeating, since 7 and 256 share no factor.
  // NUL, CR and LF are among them, so the data cannot pass as text.
  for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<std::uint8_t>(i * 7));
  // An inline image with its content ID, a file whose name needs encoding, and an attached
  // message. The attached message stays last: AttachedMessagesOnlyForMailFiles looks for it at the
  // back.
  rich.attachments = {
      {.filename = "logo.png", .data = bytes("\x89PNG fake image"), .mime = "image/png", .content_id = "logo@x"},
      {.filename = "R\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.pdf", .data = binary, .mime = "application/pdf"},
      {.filename = "forwarded", .embedded = inner_message()},
  };
  out.push_back(rich);

  pstb::Message html_only;
  // The gaps are the point of this message: no subject text, no sender name, no plain body and no
  // submit time.
  html_only.subject = "";
  html_only.sender = smtp("", "noname@example.com");
  html_only.html = bytes("<p>only html</p>");
  html_only.recipients = {{smtp("Ann", "ann@example.com"), 1}};
  out.push_back(html_only);
  return out;
}

// A built file with the store opened from it. The store is empty when opening failed, so a test
// asserts on it before use.
struct Built {
  pstb::BuiltStore file;
  std::optional<OpenStore> store;
  std::uint32_t nid(std::size_t i) const { return file.store.message("Inbox", i); }
};

Built build_store(const testing::FileVariant& variant = testing::kFileVariants[0]) {
  pstb::Store spec;
  spec.folders = {pstb::Folder{.name = "Inbox", .messages = messages()}};
  // The variant changes the spec first and gives the layout afterwards, as in the listing tests.
  variant.apply(spec);
  Built b{pstb::build(spec, variant.layout), std::nullopt};
  b.store = testing::open_store(b.file);
  return b;
}

// The addresses of one recipient type in their order. One without an SMTP address gives an empty
// string instead of being skipped, so the counts still compare.
std::vector<std::string> emails(const MailMessage& m, std::int32_t type) {
  std::vector<std::string> out;
  for (const auto& r : m.recipients) {
    if (i32_of(r, tag::kRecipientType) == type) out.push_back(text_of(r, tag::kSmtpAddress).value_or(""));
  }
  return out;
}

// The exported side of the same comparison, with the same empty string for a missing address.
std::vector<std::string> emails(const std::vector<MailAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.email.value_or(""));
  return out;
}

// What an EML read back must hold of the message it was written from.
void expect_same(const ExportedMessage& source, const MailMessage& back) {
  EXPECT_EQ(text_of(back.properties, tag::kSubject).value_or(""), source.subject);
  // Without an address on the sender there is nothing sure to compare, so the check is left out.
  if (source.from && source.from->email) {
    EXPECT_EQ(text_of(back.properties, tag::kSentRepresentingSmtpAddress), source.from->email);
  }
  EXPECT_EQ(emails(back, tag::kRecipientTo), emails(source.to));
  EXPECT_EQ(emails(back, tag::kRecipientCc), emails(source.cc));
  EXPECT_EQ(emails(back, tag::kRecipientBcc), emails(source.bcc));
  EXPECT_EQ(lf(text_of(back.properties, tag::kBody).value_or("")), lf(source.body.value_or("")));
  // The bytes are compared undecoded, which makes sense only together with the code page they are
  // in.
  if (source.html) {
    EXPECT_EQ(lf(binary_of(back.properties, tag::kHtml)), lf(source.html->bytes));
    EXPECT_EQ(i32_of(back.properties, tag::kInternetCodepage), static_cast<std::int32_t>(source.html->codepage));
  }
  if (source.sent) {  // a Date header holds whole seconds
    constexpr std::uint64_t kSecond = 10'000'000;
    // Dividing and multiplying again cuts the fraction off: 25,000,000 steps of 100 ns (2.5 s)
    // become 20,000,000.
    EXPECT_EQ(time_of(back.properties, tag::kClientSubmitTime), *source.sent / kSecond * kSecond);
  }
  EXPECT_EQ(text_of(back.properties, tag::kInternetMessageId), source.message_id);
  std::vector<MailAddress> reply_to;
  for (OneOffAddress& a : smtp_entries(binary_of(back.properties, kReplyRecipientEntries).value_or(Bytes{}))) {
    // The reader stores the address as the name where a mailbox has none, while the exported side
    // leaves the name empty. The elements of a braced list are evaluated from left to right, so
    // the names are compared before the address is moved away.
    reply_to.push_back({a.name == a.address ? "" : std::move(a.name), std::move(a.address)});
  }
  EXPECT_EQ(reply_to, source.reply_to);
  // The loop below indexes both lists by the same number. A failed ASSERT leaves just this
  // function, so the test that called it goes on with its next message.
  ASSERT_EQ(back.attachments.size(), source.attachments.size());
  for (std::size_t i = 0; i < source.attachments.size(); ++i) {
    const ExportedAttachment& a = source.attachments[i];
    const MailAttachment& b = back.attachments[i];
    SCOPED_TRACE(a.filename);
    // An attached message is compared as a message, by the same function one level down, and the
    // checks meant for files are skipped.
    if (!a.embedded.empty()) {
      ASSERT_EQ(b.embedded.size(), 1u);
      expect_same(a.embedded.front(), b.embedded.front());
      continue;
    }
    EXPECT_EQ(text_of(b.properties, tag::kAttachLongFilename), a.filename);
    EXPECT_EQ(binary_of(b.properties, tag::kAttachDataBinary), a.data);
    EXPECT_EQ(text_of(b.properties, tag::kAttachContentId), a.content_id);
  }
}

// One message stored alone and exported as EML; empty when it does not export.
std::string eml_of(const pstb::Message& m) {
  // Each call builds a store of one message and takes it through the builder, the export and the
  // EML writer, so a test can start from stored properties alone.
  pstb::Store spec;
  spec.folders = {pstb::Folder{.name = "Inbox", .messages = {m}}};
  auto built = pstb::build(spec, pstb::Layout::Unicode512);
  auto store = testing::open_store(built);
  if (!store) return {};
  auto exported = export_message(*store, built.store.message("Inbox"), MailExportOptions{});
  // An ASSERT needs a function that returns void, so this records the failure and the last line
  // returns an empty string.
  EXPECT_TRUE(exported) << exported.error().to_string();
  return exported ? write_eml(*exported) : std::string();
}

// The TEST_P cases run as Files/MailRoundTrip. The plain TESTs further down share the name but not
// the fixture, and run once.
class MailRoundTrip : public ::testing::TestWithParam<testing::FileVariant> {};

// The comparison is with the exported message, not with the builder's input, so it covers the
// writer and the reader but not the export itself.
TEST_P(MailRoundTrip, EmlCarriesEveryPart) {
  Built b = build_store(GetParam());
  ASSERT_TRUE(b.store);
  for (std::size_t i = 0; i < messages().size(); ++i) {
    SCOPED_TRACE(i);
    // Passing MailExportOptions is what brings attached messages along; without it the viewer's
    // form comes back, with a note in their place.
    auto exported = export_message(*b.store, b.nid(i), MailExportOptions{});
    ASSERT_TRUE(exported) << exported.error().to_string();
    const std::string eml = write_eml(*exported);
    EXPECT_EQ(eml.find_first_of(std::string("\0", 1) + "\x80\xff"), std::string::npos) << "7-bit output";
    auto back = read_eml(as_bytes(eml));
    ASSERT_TRUE(back) << back.error().to_string();
    expect_same(*exported, *back);
  }
}

// MSG skips the exported form: the logical properties themselves are written and read. A property
// that no mail field shows is therefore compared too.
TEST_P(MailRoundTrip, MsgCarriesEveryPropertyAsStored) {
  Built b = build_store(GetParam());
  ASSERT_TRUE(b.store);
  // The names belong to the store, not to a message, so one reading serves the whole loop.
  const NameMap names = read_store_names(*b.store);
  for (std::size_t i = 0; i < messages().size(); ++i) {
    SCOPED_TRACE(i);
    auto mapi = read_mapi_message(*b.store, b.nid(i), names);
    ASSERT_TRUE(mapi) << mapi.error().to_string();
    auto back = read_msg(write_msg(*mapi));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->properties, mapi->properties);
    EXPECT_EQ(back->recipients, mapi->recipients);
    ASSERT_EQ(back->attachments.size(), mapi->attachments.size());
    for (std::size_t k = 0; k < mapi->attachments.size(); ++k) {
      EXPECT_EQ(back->attachments[k].properties, mapi->attachments[k].properties);
      // Checked before element 0 is looked at below. The attached message's properties and
      // recipients are compared; its own attachments are not.
      ASSERT_EQ(back->attachments[k].embedded.size(), mapi->attachments[k].embedded.size());
      if (!mapi->attachments[k].embedded.empty()) {
        EXPECT_EQ(back->attachments[k].embedded[0].properties, mapi->attachments[k].embedded[0].properties);
        EXPECT_EQ(back->attachments[k].embedded[0].recipients, mapi->attachments[k].embedded[0].recipients);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, MailRoundTrip, ::testing::ValuesIn(testing::kFileVariants), testing::variant_name);

// Joins the entries into one MBOX and lets the reader find the borders again. The first message's
// body has a line starting with "From ", which must not become a border.
TEST(MailRoundTrip, MboxSplitsBackIntoTheSameMessages) {
  Built b = build_store();
  ASSERT_TRUE(b.store);
  std::string mbox;
  std::vector<ExportedMessage> sources;
  for (std::size_t i = 0; i < messages().size(); ++i) {
    auto exported = export_message(*b.store, b.nid(i), MailExportOptions{});
    ASSERT_TRUE(exported);
    mbox += mboxrd_entry(*exported, write_eml(*exported));
    // Moved once the entry is written; the original is needed again when the split messages come
    // back.
    sources.push_back(std::move(*exported));
  }
  std::istringstream in(mbox);
  MboxReader reader(in);
  std::size_t i = 0;
  while (auto m = reader.next()) {
    // A false border would give one message more than was written. Stopping here keeps sources[i]
    // within range.
    ASSERT_LT(i, sources.size());
    SCOPED_TRACE(i);
    auto back = read_eml(as_bytes(m->text));
    ASSERT_TRUE(back);
    expect_same(sources[i], *back);
    ++i;
  }
  // The loop also ends quietly when the reader stops early, so the count is what shows a lost
  // message.
  EXPECT_EQ(i, sources.size());
}

// Stored IDs from 0x8000 up have a meaning only through the name map. The writer numbers them
// anew, so 0x8123 comes back as 0x8000 and 0x9000 as 0x8001, and both name and value must follow.
TEST(MsgNames, NamedPropertiesAreRenumberedWithTheirNames) {
  MailMessage m;
  const std::array<std::uint8_t, 16> custom = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  PropertyBag(m.properties).text(tag::kSubject, "named").i32(0x8123, 7).text(0x9000, "by string");
  // One name is a number and the other a string. They are kept in different forms, so the test
  // needs both.
  m.names[0x8123] = PropertyName{.guid = custom, .lid = 0x8501, .name = {}};
  m.names[0x9000] = PropertyName{.guid = msg::kPsPublicStrings, .lid = std::nullopt, .name = "Keywords-\xc3\xa9"};
  auto back = read_msg(write_msg(m));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->names.size(), 2u);
  EXPECT_EQ(back->names.at(0x8000), m.names.at(0x8123));
  EXPECT_EQ(back->names.at(0x8001), m.names.at(0x9000));
  EXPECT_EQ(i32_of(back->properties, 0x8000), 7);
  EXPECT_EQ(text_of(back->properties, 0x8001), "by string");
}

TEST(MsgValues, MultiValuedPropertiesComeBackPacked) {
  MailMessage m;
  // Two strings in the PST's packed form: count, offsets, UTF-16LE elements.
  Bytes packed = {2, 0, 0, 0, 12, 0, 0, 0, 16, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0};
  // The strings' header takes 12 bytes, a count and two offsets, so "ab" lies at 12 to 15 and "c"
  // at 16 to 17, where the data ends. The integers have a fixed size and need no header: eight
  // bytes are the two values 1 and 2.
  PropertyBag(m.properties).set(0x3A4E, 0x101F, packed).set(0x0E6A, 0x1003, {1, 0, 0, 0, 2, 0, 0, 0});
  auto back = read_msg(write_msg(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->properties, m.properties);
}

// The message's own transport headers lead; their MIME fields give way to
// the body written, and what they lack comes from the properties.
TEST(MailRoundTrip, TransportHeadersAreKeptWithoutTheirMimeFields) {
  // The properties and the transport headers disagree on purpose, on subject and sender, so the
  // result tells which of them was used.
  pstb::Message m;
  m.subject = "From properties";
  m.sender = smtp("Prop Sender", "prop@example.com");
  m.body = "body";
  // A blind recipient that the headers do not name: it can reach the mail file from the properties
  // alone.
  m.recipients = {{smtp("Hidden", "hidden@example.com"), 3}};
  // The first line is no header field and must go. The content type is folded over two lines, so
  // dropping it has to take the continuation with the boundary along.
  m.extra.text(0x007D,
               "Microsoft Mail Internet Headers Version 2.0\r\n"
               "Received: from mx.example.com by mail.example.com; Mon, 1 Jan 2024 10:00:05 +0000\r\n"
               "From: Original <orig@example.com>\r\n"
               "To: ann@example.com\r\n"
               "Subject: Original subject\r\n"
               "X-Custom: kept\r\n"
               "MIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed;\r\n\tboundary=\"old\"\r\n"
               "Content-Transfer-Encoding: 7bit\r\n\r\n");
  const std::string eml = eml_of(m);
  EXPECT_THAT(eml, ::testing::StartsWith("Received: from mx.example.com"));
  EXPECT_THAT(eml, ::testing::HasSubstr("X-Custom: kept\r\n"));
  // "old" occurs in the folded boundary line and nowhere else in the message, so its absence shows
  // that the whole field went.
  EXPECT_THAT(eml, ::testing::Not(::testing::HasSubstr("old")));
  EXPECT_THAT(eml, ::testing::Not(::testing::HasSubstr("Microsoft Mail")));
  auto back = read_eml(as_bytes(eml));
  ASSERT_TRUE(back);
  // Where the headers have a field, it wins over the property: the subject and sender here are
  // theirs.
  EXPECT_EQ(text_of(back->properties, tag::kSubject), "Original subject");
  EXPECT_EQ(text_of(back->properties, tag::kSenderSmtpAddress), "orig@example.com");
  EXPECT_EQ(emails(*back, tag::kRecipientBcc), std::vector<std::string>{"hidden@example.com"});
  EXPECT_EQ(lf(text_of(back->properties, tag::kBody).value_or("")), "body");
  EXPECT_EQ(std::count(eml.begin(), eml.end(), '\n'), std::count(eml.begin(), eml.end(), '\r')) << "CRLF throughout";
}

// An EML's Reply-To read into a store and written out of it again is the
// same Reply-To: its mailboxes in order with their names (encoded words
// too) and addresses, a group's members in its place, the sender's own
// address kept as it stands. Where the store keeps transport headers, their
// own Reply-To goes out in place of the one made from the entry IDs.
TEST(MailRoundTrip, ReplyToOfAnEmlComesBackTheSame) {
  // transport stays null for the cases without stored transport headers; the loop then leaves the
  // property out.
  struct Case {
    const char* field;
    const char* written;
    const char* transport = nullptr;  // PidTagTransportMessageHeaders
  };
  // In turn: an encoded name with folding, a group replaced by its members, the sender's own
  // address, headers without a Reply-To (the made one is added), and headers with one (it is used
  // instead).
  const Case cases[] = {
      {"=?utf-8?q?J=C3=B6rg_M=C3=BCller?= <jorg@example.com>, help@example.com",
       "Reply-To: =?utf-8?q?J=C3=B6rg_M=C3=BCller?= <jorg@example.com>,\r\n help@example.com\r\n"},
      {"Team: carl@example.com, \"Desk, Help\" <desk@example.com>;",
       "Reply-To: carl@example.com, \"Desk, Help\" <desk@example.com>\r\n"},
      {"Ann <ann@example.com>", "Reply-To: Ann <ann@example.com>\r\n"},
      {"ann@example.com", "Reply-To: ann@example.com\r\n", "From: Ann <ann@example.com>\r\nX-Kept: yes\r\n\r\n"},
      {"ann@example.com", "Reply-To: kept@example.com\r\n",
       "From: Ann <ann@example.com>\r\nReply-To: kept@example.com\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto source = read_eml(as_bytes(std::string("From: Ann <ann@example.com>\r\nReply-To: ") + c.field +
                                    "\r\nSubject: reply\r\n\r\nhi\r\n"));
    ASSERT_TRUE(source);
    pstb::Message m;
    m.subject = "reply";
    m.sender = smtp("Ann", "ann@example.com");
    m.body = "hi";
    // Takes both properties over just as the reader made them, type and value, so what is tested
    // is the reader's own output and not a hand-made copy.
    for (const std::uint16_t id : {kReplyRecipientEntries, kReplyRecipientNames}) {
      const LogicalProperty* p = find(source->properties, id);
      ASSERT_NE(p, nullptr);
      m.extra.set(id, p->prop_type, p->value);
    }
    if (c.transport) m.extra.text(tag::kTransportMessageHeaders, c.transport);
    const std::string eml = eml_of(m);
    EXPECT_THAT(eml, ::testing::HasSubstr(c.written));
    // The first and the last occurrence are at the same place, so there is one field. The check
    // above has already shown that there is at least one.
    EXPECT_EQ(eml.find("Reply-To:"), eml.rfind("Reply-To:")) << "one Reply-To";
    auto back = read_eml(as_bytes(eml));
    ASSERT_TRUE(back);
    if (c.transport) continue;
    EXPECT_EQ(binary_of(back->properties, kReplyRecipientEntries),
              binary_of(source->properties, kReplyRecipientEntries));
    EXPECT_EQ(text_of(back->properties, kReplyRecipientNames), text_of(source->properties, kReplyRecipientNames));
  }
}

// An RTF-only body goes as message.rtf, with the HTML it was made from as the body.
TEST(MailRoundTrip, RtfOnlyBodyCarriesItsHtml) {
  // The fromhtml1 mark says the RTF was made from HTML, and the htmltag groups hold the original
  // tags. The escape 'e9 is read in code page 1252 and comes out as the UTF-8 bytes C3 A9.
  const std::string rtf = "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 {\\*\\htmltag19 <p>}caf\\'e9{\\*\\htmltag19 </p>}}";
  ExportedMessage m;
  m.subject = "rtf";
  m.rtf = Bytes(rtf.begin(), rtf.end());
  auto back = read_eml(as_bytes(write_eml(m)));
  ASSERT_TRUE(back);
  EXPECT_EQ(lf(binary_of(back->properties, tag::kHtml)), "<p>caf\xc3\xa9</p>");
  ASSERT_EQ(back->attachments.size(), 1u);
  EXPECT_EQ(text_of(back->attachments[0].properties, tag::kAttachLongFilename), "message.rtf");
  // The RTF goes along unchanged as a file, so nothing is lost where the HTML taken from it is not
  // enough.
  EXPECT_EQ(binary_of(back->attachments[0].properties, tag::kAttachDataBinary), m.rtf);
}

// A file of a composite type (a delivery report's message/delivery-status)
// may not be base64 (RFC 2045 6.4), and readers parse it as entities: it goes
// as it is where its bytes are CRLF lines of 7-bit text, else (and a
// multipart one always) as application/octet-stream; its bytes come back whole.
TEST(MailRoundTrip, CompositeTypedFilesGoAsTheyAre) {
  const std::string report = "Reporting-MTA: dns;example.com\r\n\r\nFinal-Recipient: rfc822;a@example.com\r\n";
  struct Case {
    const char* what;
    std::string mime, data, written;
  };
  // The first two go as lines, and the type keeps its own capitals. The others fail one condition
  // each: a multipart type, a line end without CR, bytes above 127, and a line of 999 bytes where
  // mail allows 998.
  const Case cases[] = {
      {"report", "message/delivery-status", report, "Content-Type: message/delivery-status"},
      {"any case", "Message/Delivery-Status", report, "Content-Type: Message/Delivery-Status"},
      {"multipart", "multipart/mixed", "--x\r\n", "Content-Type: application/octet-stream"},
      {"bare LF", "message/delivery-status", "Action: failed\n", "Content-Type: application/octet-stream"},
      {"8-bit", "message/global-delivery-status", "Final-Recipient: utf-8;\xc3\xa9\r\n",
       "Content-Type: application/octet-stream"},
      {"long line", "message/delivery-status", std::string(999, 'x'), "Content-Type: application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExportedMessage m;
    m.subject = "Undeliverable";
    m.body = "text";
    m.attachments = {ExportedAttachment{.filename = "details.txt",
                                        .data = as_bytes(c.data),
                                        .mime = c.mime,
                                        .content_id = std::nullopt,
                                        .embedded = {}}};
    const std::string eml = write_eml(m);
    // Marks where the attachment's type stands. The searches for an encoding start from here, so
    // the encoding of the text body ahead of it does not count.
    const std::size_t part = eml.find(c.written);
    ASSERT_NE(part, std::string::npos) << eml;
    // Derived from the expected type: a part written as octet-stream must be base64, any other one
    // 7bit. Both are checked, so exactly one of the two must follow.
    const bool as_is = c.written.find("octet") == std::string::npos;
    EXPECT_EQ(eml.find("Content-Transfer-Encoding: 7bit", part) != std::string::npos, as_is) << eml;
    EXPECT_EQ(eml.find("Content-Transfer-Encoding: base64", part) != std::string::npos, !as_is) << eml;
    auto back = read_eml(as_bytes(eml));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->attachments.size(), 1u);
    EXPECT_EQ(binary_of(back->attachments[0].properties, tag::kAttachDataBinary), as_bytes(c.data));
  }
}

// A file whose type readers open as a message of its own (message/global,
// message/news, a file that says message/rfc822) would come back as an
// attached message, its name and bytes gone: it goes as
// application/octet-stream in base64, and every reader takes the file.
TEST(MailRoundTrip, FilesOfAMessageTypeComeBackAsFiles) {
  // CRLF lines of plain 7-bit text: the content alone would be fit to go as it is, so it must be
  // the type that rules it out.
  const std::string inner = "Subject: inner\r\nFrom: n@example.com\r\n\r\ntext\r\n";
  for (const char* type : {"message/global", "message/news", "Message/Global", "message/rfc822", "message/partial",
                           "message/external-body"}) {
    SCOPED_TRACE(type);
    ExportedMessage m;
    m.subject = "s";
    m.body = "b";
    m.attachments = {ExportedAttachment{.filename = "att.txt",
                                        .data = as_bytes(inner),
                                        .mime = std::string(type),
                                        .content_id = std::nullopt,
                                        .embedded = {}}};
    // Asks the deciding function directly, so a failure here tells a wrong decision from a wrong
    // way of writing it.
    EXPECT_FALSE(written_as_lines(m.attachments[0].mime, m.attachments[0].data));
    const std::string eml = write_eml(m);
    EXPECT_EQ(eml.find(std::string("Content-Type: ") + type), std::string::npos) << eml;
    auto back = read_eml(as_bytes(eml));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->attachments.size(), 1u);
    // With a type kept as it was, a reader would put the content here as a message and the file
    // would be missing.
    EXPECT_TRUE(back->attachments[0].embedded.empty());
    EXPECT_EQ(text_of(back->attachments[0].properties, tag::kAttachLongFilename), "att.txt");
    EXPECT_EQ(binary_of(back->attachments[0].properties, tag::kAttachDataBinary), as_bytes(inner));
  }
}

// Texts that need encoding, folding or quoting, each written and read back
// by GMime: the header carries them whole, no line grows past 998 bytes,
// the file stays 7-bit, and no value can start a header field of its own.
TEST(MailRoundTrip, AwkwardTextsReadBackWhole) {
  // Well over one header line, but with a blank after each word, so plain folding is enough and no
  // encoding is needed.
  const std::string long_words = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "word" + std::to_string(i) + " ";
    return s + "end";
  }();
  // 60 times 9 bytes, 540 in all. An encoded word holds 75 characters at most, so this needs many
  // of them, and a cut inside a character would spoil it.
  const std::string long_utf8 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80";  // 2, 3 and 4 byte characters
    return s;
  }();
  // One name serves both the sender and the first recipient, and one body serves as both the text
  // and the attached file.
  struct Case {
    const char* what;
    std::string subject, name, filename, body;
  };
  // "looks encoded" holds texts that a reader would decode if they were written as they stand, so
  // they must be encoded themselves. "long line" also leaves subject and name empty.
  const Case cases[] = {
      {"plain", "Hello", "Ann", "a.txt", "one line"},
      {"long ASCII", long_words, "Ann Example", "b.txt", "line\n"},
      {"long UTF-8", long_utf8, long_utf8, long_utf8 + ".pdf", long_utf8},
      {"looks encoded", "=?utf-8?q?not_encoded?=", "=?utf-8?q?x?=", "=?x?.bin", "=3D"},
      {"specials", "a \"quoted\" (comment) <x>", "Doe, John \"JD\" \\ back", "semi;colon \"q\" \\.txt", "x"},
      {"controls", "tab\there\x01", "CR\rLF\nname", "new\nline.txt", "bare\rCR\r\nCRLF\nLF"},
      {"line starts", "From me", "From", "From .txt", "From the start\n>From quoted\n.\n"},
      {"blanks", "  two  blanks  ", " padded ", " spaced name .txt", "trailing \nspace\t\n"},
      {"long line", "", "", "c.txt", std::string(3000, 'x') + "\n" + std::string(100, '=')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExportedMessage m;
    m.subject = c.subject;
    m.from = MailAddress{c.name, "sender@example.com"};
    // The middle recipient has a name but no address, so it cannot be written as a mailbox; the
    // list read back has the other two.
    m.to = {MailAddress{c.name, "to@example.com"}, MailAddress{"No Address", std::nullopt},
            MailAddress{"", "bare@example.com"}};
    // A line break inside an ID, followed by text that would read as a header field if it were
    // copied out raw. The references below have the same.
    m.message_id = "<id\r\nBcc: injected@example.com>";
    m.references = "<a@x>\r\nX-Injected: yes <b@x>";
    m.body = c.body;
    m.attachments = {ExportedAttachment{.filename = c.filename,
                                        .data = as_bytes(c.body),
                                        .mime = "text/plain",
                                        .content_id = std::nullopt,
                                        .embedded = {}}};
    const std::string eml = write_eml(m);
    EXPECT_EQ(eml.find_first_of(std::string("\0", 1) + "\x80\xff"), std::string::npos) << "7-bit output";
    std::size_t longest = 0;
    for (std::size_t at = 0, next; at < eml.size(); at = next + 1) {
      next = eml.find("\r\n", at);
      if (next == std::string::npos) next = eml.size();
      longest = std::max(longest, next - at);
      EXPECT_FALSE(eml.compare(at, 4, "Bcc:") == 0 || eml.compare(at, 11, "X-Injected:") == 0) << eml;
    }
    EXPECT_LE(longest, 998u);
    auto back = read_eml(as_bytes(eml));
    ASSERT_TRUE(back) << back.error().to_string();
    // Turns a run of blanks or line breaks into one space and drops those at the ends: "  two
    // blanks  " becomes "two blanks" and "CR\rLF\nname" becomes "CR LF name". Both sides of a
    // comparison go through it.
    auto collapsed = [](std::string s) {  // folding may join blanks; the ends are trimmed
      std::string out;
      for (char ch : s) {
        const bool blank = ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out.push_back(blank ? ' ' : ch);
      }
      while (!out.empty() && out.back() == ' ') out.pop_back();
      return out;
    };
    EXPECT_EQ(collapsed(text_of(back->properties, tag::kSubject).value_or("")), collapsed(c.subject));
    // A sender without a name reads back with the address as its name, so the empty case has an
    // expected value of its own.
    EXPECT_EQ(collapsed(text_of(back->properties, tag::kSentRepresentingName).value_or("")),
              c.name.empty() ? "sender@example.com" : collapsed(c.name));
    EXPECT_EQ(emails(*back, tag::kRecipientTo), (std::vector<std::string>{"to@example.com", "bare@example.com"}));
    EXPECT_EQ(lf(text_of(back->properties, tag::kBody).value_or("")), lf(c.body));
    ASSERT_EQ(back->attachments.size(), 1u);
    EXPECT_EQ(collapsed(text_of(back->attachments[0].properties, tag::kAttachLongFilename).value_or("")),
              collapsed(c.filename));
    // The file is compared byte for byte. The body above is not, since its line ends may change on
    // the way; a text/plain attachment must keep its bare CR and LF.
    EXPECT_EQ(binary_of(back->attachments[0].properties, tag::kAttachDataBinary), as_bytes(c.body));
    // In an MBOX the body keeps its last line end, or its lack of one.
    std::istringstream mbox(mboxrd_entry(m, eml) + mboxrd_entry(m, eml));
    // Two copies, because the first is followed by another entry and the second by the end of the
    // file. The line end that separates entries must not be taken for part of either body.
    MboxReader reader(mbox);
    for (int k = 0; k < 2; ++k) {
      auto entry = reader.next();
      ASSERT_TRUE(entry);
      auto again = read_eml(as_bytes(entry->text));
      ASSERT_TRUE(again);
      const std::string text = text_of(again->properties, tag::kBody).value_or("");
      EXPECT_EQ(text.ends_with('\n'), c.body.ends_with('\n')) << k;
    }
  }
}

// A text body's quoted-printable, byte for byte: soft breaks keep every
// line within 76 characters, an escape is never cut, white space before a
// line end and "From " at a line's start are escaped, and a body without a
// last line end ends in a soft break.
TEST(MailRoundTrip, QuotedPrintableLaysOutLinesExactly) {
  // Chosen to sit at the edge: after 75 characters there is room for just the "=" of a soft break,
  // and after 74 a three-character escape would end at column 77.
  const std::string a74(74, 'a'), a75(75, 'a');
  struct Case {
    std::string body, encoded;
  };
  // In the third case the escape moves to the next line whole, and the last "=" stands for the
  // missing line end. In the fifth, a blank inside a line stays as it is while a bare CR becomes
  // =0D.
  const Case cases[] = {
      {a75 + "aaaaa\n", a75 + "=\r\naaaaa\r\n"},
      {"From b \nx\t\r\n", "=46rom b=20\r\nx=09\r\n"},
      {a74 + "=b", a74 + "=\r\n=3Db=\r\n"},
      {a74 + "\xC3\xA9", a74 + "=\r\n=C3=A9=\r\n"},
      {a75 + a75 + "a b\rc", a75 + "=\r\n" + a75 + "=\r\na b=0Dc=\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ExportedMessage m;
    // With nothing but a body there is a single part and no boundary, so everything after the
    // header is the encoded text and can be compared to the end.
    m.body = c.body;
    const std::string eml = write_eml(m);
    const std::string_view head = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    const std::size_t at = eml.find(head);
    ASSERT_NE(at, std::string::npos) << eml;
    EXPECT_EQ(eml.substr(at + head.size()), c.encoded);
  }
}

// The viewer leaves attached messages out with a note; a mail file carries them.
TEST(MailRoundTrip, AttachedMessagesOnlyForMailFiles) {
  // Message 1 is the one with three attachments, the last of them a message.
  Built b = build_store();
  ASSERT_TRUE(b.store);
  auto viewer = export_message(*b.store, b.nid(1));
  auto mail = export_message(*b.store, b.nid(1), MailExportOptions{});
  ASSERT_TRUE(viewer && mail);
  // The viewer's form has the two files, the mail form all three.
  EXPECT_EQ(viewer->attachments.size() + 1, mail->attachments.size());
  ASSERT_EQ(viewer->notes.size(), 1u);
  EXPECT_EQ(viewer->notes[0].code, "PST-W502");
  EXPECT_TRUE(mail->notes.empty());
  ASSERT_EQ(mail->attachments.back().embedded.size(), 1u);
  EXPECT_EQ(mail->attachments.back().embedded[0].subject, "Inner note");
  // A depth of 0 lets not even the first level of attached messages in, so the result has the note
  // again.
  auto shallow = export_message(*b.store, b.nid(1), MailExportOptions{.max_depth = 0});
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->notes.size(), 1u) << "past the depth it keeps the viewer's note";
}

// ---- the archive ----

TEST(EntryNames, CleanedForEveryFileSystemAndUnique) {
  // A forbidden character gives one underscore, a two-byte control character included. Dots and
  // blanks at the end are dropped, and a name with nothing left becomes "_". Device names get an
  // underscore in front even with an extension, but not as part of a longer word such as
  // "console".
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there\x7f", "tab_here_"},
      {"trailing dots...  ", "trailing dots"},
      {"CON", "_CON"},
      {"com1.txt", "_com1.txt"},
      {"console", "console"},
      {"", "_"},
      {"...", "_"},
      {"..", "_"},
      {"/etc/passwd", "_etc_passwd"},
      {"c1\xc2\x85x", "c1_x"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_name_part(c.in), c.out) << c.in;

  // Cut at a character boundary: 119 ASCII bytes then a 3-byte character.
  const std::string long_name = std::string(119, 'x') + "\xe2\x82\xac";
  // With the last character the name has 122 bytes, over the limit. Dropping that character whole
  // leaves 119 and no broken UTF-8.
  EXPECT_EQ(clean_name_part(long_name), std::string(119, 'x'));

  // Remembers the names it has given out, so the calls below depend on their order: the same
  // request gives a new name the second time.
  EntryNames names;
  const std::string inbox = names.folder("", "Inbox");
  EXPECT_EQ(inbox, "Inbox");
  // Some file systems do not tell case apart, and there the two folders would fall into one.
  EXPECT_EQ(names.folder("", "inbox"), "inbox (2)") << "names differ in more than case";
  EXPECT_EQ(names.message(inbox, 1, "Hello: world?", ".eml"), "Inbox/00001 Hello_ world_.eml");
  // The number goes before the extension, so the file keeps its type.
  EXPECT_EQ(names.message(inbox, 1, "Hello: world?", ".eml"), "Inbox/00001 Hello_ world_ (2).eml");
  // Without a subject the blank after the number goes too.
  EXPECT_EQ(names.message(inbox, 2, "", ".msg"), "Inbox/00002.msg");
  const std::string big = names.message(inbox, 3, std::string(500, 'y'), ".eml");
  // The 1 is the slash after the folder. The limit applies to the last part of the path, with its
  // number and extension, so the subject is what has to be cut.
  EXPECT_LE(big.size() - inbox.size() - 1, kMaxNameBytes);
  EXPECT_TRUE(big.ends_with(".eml"));
}

// A directory that is removed with its contents when the test ends. Declare it before the writers
// that use it, so that they are gone first, and do not copy it: each copy would remove the
// directory.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs a string of its own that it
    // may change.
    std::string pattern = (fs::temp_directory_path() / "quellbox-mail-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Every way an entry goes in, each read back by libzip (streamed, its CRC
// checked), by our raw reader and inflater, by Python's zipfile and by
// unzip -t: whole entries of every kind of content, an entry of pieces
// compressed apart (an empty one among them), and a folder.
TEST(Zip, EveryKindOfEntryReadsBackEverywhere) {
  TempDir dir;
  const fs::path target = dir.path / "out.zip";
  Bytes noise(300000);
  std::uint32_t x = 12345;
  // A simple generator with a fixed start, so that every run has the same noise. Unsigned
  // arithmetic wraps by definition, and the top byte is taken because the low bits repeat after a
  // short period.
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
  const std::string text = [] {
    std::string t;
    for (int i = 0; i < 5000; ++i) t += "line " + std::to_string(i) + " of a mail body\r\n";
    return t;
  }();
  const std::vector<std::pair<std::string, Bytes>> whole = {
      {"F/empty.eml", {}},
      {"F/text.eml", as_bytes(text)},
      {"F/noise.msg", noise},  // does not shrink: stored blocks or close to them
      {"G/\xc3\xa9t\xc3\xa9.eml", as_bytes("non-ASCII name")},
  };
  // The second piece is empty, and the first and last are large enough to compress well. The entry
  // must read back as the plain joining of the four.
  const std::vector<std::string> pieces = {"From a\n" + text, "", "From b\nshort\n", std::string(70000, 'z')};
  std::string joined;
  for (const std::string& p : pieces) joined += p;

  auto zip = ZipWriter::create(target);
  ASSERT_TRUE(zip) << zip.error();
  for (const auto& [name, data] : whole) ASSERT_TRUE(zip->add(name, data)) << name;
  // Pieces belong between begin_entry and end_entry. Each is compressed by itself, and yet a
  // reader must be able to inflate the entry as one stream.
  ASSERT_TRUE(zip->begin_entry("F.mbox"));
  for (const std::string& p : pieces) ASSERT_TRUE(zip->add_piece(deflate_piece(as_bytes(p))));
  ASSERT_TRUE(zip->end_entry());
  // The slash at the end is what makes a ZIP entry a folder; it has no data.
  ASSERT_TRUE(zip->add_folder("Empty/"));
  ASSERT_TRUE(zip->close());

  // Kept in the order of writing. The readers below pair their entries with this list by position.
  std::vector<std::pair<std::string, Bytes>> expected = whole;
  expected.emplace_back("F.mbox", as_bytes(joined));
  expected.emplace_back("Empty/", Bytes{});
  std::size_t seen = 0;
  ASSERT_TRUE(read_zip_entries(target, [&](const std::string& name, Bytes data) {
    // Inside a lambda the ASSERT leaves the callback alone. It keeps the index in range if a
    // reader reports too many entries.
    ASSERT_LT(seen, expected.size());
    EXPECT_EQ(name, expected[seen].first);
    EXPECT_EQ(data, expected[seen].second) << name;
    ++seen;
  }));
  EXPECT_EQ(seen, expected.size());
  seen = 0;
  ASSERT_TRUE(read_zip_raw(target, [&](RawEntry raw) {
    auto data = inflate_entry(raw);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data, expected[seen++].second) << raw.name;
    if (raw.name == "F/text.eml") {
      EXPECT_LT(raw.stored.size(), text.size() / 3) << "mail text is compressed";
      // The entry was passed by value and has been compared already, so changing a byte here
      // touches neither the file nor the checks after it.
      raw.stored[raw.stored.size() / 2] ^= 0x55;
      EXPECT_FALSE(inflate_entry(raw)) << "a changed byte does not pass";
    }
  }));

  // testzip reads every entry and returns None when the checksums hold. The script then prints the
  // number of entries and their total length, which the test works out for itself below.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(len(z.namelist()), sum(i.file_size for i in z.infolist()))\n";
  std::uint64_t total = 0;
  for (const auto& e : expected) total += e.second.size();
  const auto py = pstb::testing::run("/usr/bin/python3 -c " + pstb::testing::shell_quoted(script) + " " +
                                     pstb::testing::shell_quoted(target.string()));
  EXPECT_EQ(py.status, 0) << py.output;
  EXPECT_EQ(py.output, std::to_string(expected.size()) + " " + std::to_string(total) + "\n");
  // unzip is an extra witness, used where it is installed.
  if (fs::exists("/usr/bin/unzip")) {
    const auto unzip = pstb::testing::run("/usr/bin/unzip -tq " + pstb::testing::shell_quoted(target.string()));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
  }
  EXPECT_FALSE(ZipWriter::create(target)) << "an existing file is never written over";
}

// A damaged archive read back entry by entry: each named mutation of a
// sound one gives an error (never a crash, and never more memory than the
// file holds), and the sound one reads whole.
TEST(Zip, ScanRefusesWhatDoesNotAgree) {
  TempDir dir;
  const fs::path sound = dir.path / "sound.zip";
  {
    // The inner block ends the writer before the file is read back. The archive has two entries,
    // so a fault can also sit behind a sound first one.
    auto zip = ZipWriter::create(sound);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(zip->add("F/one.eml", as_bytes(std::string(5000, 'a'))));
    ASSERT_TRUE(zip->add("F/two.eml", as_bytes("two")));
    ASSERT_TRUE(zip->close());
  }
  std::ifstream in(sound, std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The offset of a record by its four-byte signature, read as little-endian. It gives the size of
  // the file when there is none. The last byte is cast first, since shifting it into the sign bit
  // of an int must be avoided.
  auto find = [&](std::uint32_t signature, std::size_t from = 0) {
    for (std::size_t i = from; i + 4 <= bytes.size(); ++i) {
      if ((bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24) ==
          signature)
        return i;
    }
    return bytes.size();
  };
  // The first local header is at byte 0, so a search from 1 finds the second one. The other two
  // are the first directory record and the end record.
  const std::size_t second_local = find(0x04034b50, 1), directory = find(0x02014b50), end = find(0x06054b50);
  ASSERT_LT(end, bytes.size());
  // Writes a number in the little-endian order that ZIP fields have, without regard to the
  // machine's own.
  auto put32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  // opens tells at which stage the fault must show: false when opening already refuses the file,
  // true when reading the entries does.
  struct Mutation {
    const char* what;
    std::function<void(Bytes&)> apply;
    bool opens;  // the end records still read; the fault shows at an entry
  };
  const Mutation mutations[] = {
      {"cut short", [&](Bytes& b) { b.resize(b.size() - 10); }, false},
      {"no end record", [&](Bytes& b) { b[end] = 'X'; }, false},
      {"directory offset past the file", [&](Bytes& b) { put32(b, end + 16, 0x7FFFFFFF); }, false},
      {"count beyond the directory",
       [&](Bytes& b) {
         // Low byte first, so the count becomes 0x7FFF, or 32,767 records, in a directory that has
         // two.
         b[end + 10] = 0xFF;
         b[end + 11] = 0x7F;
       },
       false},
      {"count short of the directory", [&](Bytes& b) { b[end + 10] = 1; }, true},
      {"record damaged", [&](Bytes& b) { b[directory] = 'X'; }, true},
      {"local name differs", [&](Bytes& b) { b[second_local + 30] ^= 0x20; }, true},
      {"local CRC differs", [&](Bytes& b) { b[second_local + 14] ^= 1; }, true},
      {"huge stored size", [&](Bytes& b) { put32(b, directory + 20, 0xFFFFFFF0); }, true},
      {"huge length",
       [&](Bytes& b) {
         put32(b, directory + 24, 0xFFFFFFF0);
         // Byte 22 is the length field of the first local header, which starts at 0. It gets the
         // same false length as the directory, so the two headers agree and the data itself has to
         // disprove it.
         put32(b, 18 + 4, 0xFFFFFFF0);
       },
       true},
  };
  // The number of entries when every one of them inflates, otherwise the first error. next() has
  // three outcomes: an error, an entry, or an empty value at the end, and the error has to be
  // looked at first.
  auto read_all = [](const fs::path& path) -> tl::expected<std::size_t, std::string> {
    auto scan = ZipScan::open(path);
    if (!scan) return tl::unexpected(scan.error());
    std::size_t n = 0;
    for (;;) {
      auto raw = scan->next();
      if (!raw) return tl::unexpected(raw.error());
      if (!*raw) return n;
      if (auto data = inflate_entry(**raw); !data) return tl::unexpected(data.error());
      ++n;
    }
  };
  ASSERT_EQ(read_all(sound), 2u);
  for (const Mutation& m : mutations) {
    SCOPED_TRACE(m.what);
    // A new copy for every mutation, so that the faults do not add up.
    Bytes damaged = bytes;
    m.apply(damaged);
    const fs::path path = dir.path / "damaged.zip";
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before it is opened for reading. The path is used again each time, hence the
    // truncation.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
    EXPECT_EQ(static_cast<bool>(ZipScan::open(path)), m.opens);
    EXPECT_FALSE(read_all(path));
  }
}

// More entries than the classic directory can count: the ZIP64 end records
// carry them, and every reader finds them all. An archive given up on
// leaves no file at all.
TEST(Zip, ManyEntriesAndAnArchiveGivenUp) {
  TempDir dir;
  const fs::path target = dir.path / "many.zip";
  // The classic end record counts entries in 16 bits, up to 65,535; this is 65 more.
  constexpr int kEntries = 65600;
  {
    auto zip = ZipWriter::create(target);
    ASSERT_TRUE(zip) << zip.error();
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(zip->add(std::to_string(i), as_bytes(std::to_string(i))));
    ASSERT_TRUE(zip->close());
  }
  auto scan = ZipScan::open(target);
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->count(), static_cast<std::uint64_t>(kEntries));
  std::string last;
  std::size_t seen = 0;
  for (;;) {
    auto raw = scan->next();
    ASSERT_TRUE(raw) << raw.error();
    if (!*raw) break;
    // The names are the numbers in order, so the last one shows that the scan reached the end and
    // did not just count to it.
    last = (*raw)->name;
    ++seen;
  }
  EXPECT_EQ(seen, static_cast<std::size_t>(kEntries));
  EXPECT_EQ(last, std::to_string(kEntries - 1));
  const auto py = pstb::testing::run(
      "/usr/bin/python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
      pstb::testing::shell_quoted(target.string()));
  EXPECT_EQ(py.output, std::to_string(kEntries) + "\n");

  const fs::path dropped = dir.path / "dropped.zip";
  {
    auto zip = ZipWriter::create(dropped);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(zip->add("a", as_bytes("a")));
    // The file exists while the writer does. The block then ends without close(), and it is the
    // writer's destructor that takes the file away.
    EXPECT_TRUE(fs::exists(dropped));
  }
  EXPECT_FALSE(fs::exists(dropped));
}

// An entry of pieces past 4 GiB (an MBOX of a large folder): its sizes
// only fit the ZIP64 fields, in its local header and in the directory, and
// every reader gives its length; libzip streams it whole with the CRC
// checked at the end. The pieces are the same compressed zeros, so the
// archive itself stays small.
TEST(Zip, AnEntryPastFourGibibytes) {
  TempDir dir;
  const fs::path target = dir.path / "large.zip";
  // Compressed once and added 65 times; no more than one piece of 64 MiB is ever held uncompressed
  // here.
  const Deflated piece = deflate_piece(Bytes(std::size_t{64} << 20, 0));
  constexpr std::uint64_t kPieces = 65;  // 4160 MiB
  // piece.size is the length before compression, so this is the length the readers must report.
  const std::uint64_t size = kPieces * piece.size;
  {
    auto zip = ZipWriter::create(target);
    ASSERT_TRUE(zip) << zip.error();
    ASSERT_TRUE(zip->add("before.eml", as_bytes("small")));
    ASSERT_TRUE(zip->begin_entry("F.mbox"));
    for (std::uint64_t i = 0; i < kPieces; ++i) ASSERT_TRUE(zip->add_piece(piece));
    ASSERT_TRUE(zip->end_entry());
    // An entry behind the large one: a reader that got the large sizes wrong would not find its
    // way here.
    ASSERT_TRUE(zip->add("after.eml", as_bytes("small too")));
    ASSERT_TRUE(zip->close());
  }
  // Makes sure the test tests something: with fewer pieces the length would fit 32 bits and the
  // ZIP64 fields would not be needed.
  ASSERT_GT(size, 0xFFFFFFFFull);
  auto scan = ZipScan::open(target);
  ASSERT_TRUE(scan) << scan.error();
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (;;) {
    auto raw = scan->next();
    ASSERT_TRUE(raw) << raw.error();
    if (!*raw) break;
    seen.emplace_back((*raw)->name, (*raw)->size);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {"before.eml", 5}, {"F.mbox", size}, {"after.eml", 9}}));

  std::uint64_t streamed = 0;
  ASSERT_TRUE(read_zip_streams(target, [&](const std::string& name, std::istream& in) {
    if (name != "F.mbox") return;
    std::vector<char> buffer(1 << 20);
    // The last read may come up short. It then counts as failed but still leaves bytes in the
    // buffer, which gcount() tells, so the loop must not stop on the failure alone.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      streamed += static_cast<std::uint64_t>(in.gcount());
    }
  }));
  EXPECT_EQ(streamed, size);
  const auto py = pstb::testing::run(
      "/usr/bin/python3 -c 'import sys, zipfile; print([i.file_size for i in "
      "zipfile.ZipFile(sys.argv[1]).infolist()])' " +
      pstb::testing::shell_quoted(target.string()));
  EXPECT_EQ(py.output, "[5, " + std::to_string(size) + ", 9]\n");
  if (fs::exists("/usr/bin/unzip")) {
    const auto listed = pstb::testing::run("/usr/bin/unzip -l " + pstb::testing::shell_quoted(target.string()));
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_THAT(listed.output, ::testing::HasSubstr(std::to_string(size))) << listed.output;
  }
}

// ---- independent readers ----

// Python's email package (strict policy) on every EML of the store, the
// mailbox module on the MBOX of them, and olefile on the MSG files: the
// subject, the sender, the attachment names and sizes each reports.
TEST(IndependentReaders, PythonAgreesOnTheWrittenFiles) {
  // The import alone shows whether Python and its olefile module are there. Without them the test
  // is skipped, not failed.
  if (!testing::run_program({"/usr/bin/python3", "-c", "import email, mailbox, olefile"})) {
    GTEST_SKIP() << "python3 with olefile is not installed";
  }
  Built b = build_store();
  ASSERT_TRUE(b.store);
  TempDir dir;
  std::string mbox;
  // One line per message with tabs between the fields: number, subject, sender's address, then one
  // field per attachment.
  std::ofstream expected(dir.path / "expected.txt");
  const NameMap names = read_store_names(*b.store);
  for (std::size_t i = 0; i < messages().size(); ++i) {
    auto exported = export_message(*b.store, b.nid(i), MailExportOptions{});
    ASSERT_TRUE(exported);
    const std::string eml = write_eml(*exported);
    std::ofstream(dir.path / (std::to_string(i) + ".eml"), std::ios::binary) << eml;
    mbox += mboxrd_entry(*exported, eml);
    auto mapi = read_mapi_message(*b.store, b.nid(i), names);
    ASSERT_TRUE(mapi);
    const Bytes msg = write_msg(*mapi);
    std::ofstream(dir.path / (std::to_string(i) + ".msg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(msg.data()), static_cast<std::streamsize>(msg.size()));
    expected << i << "\t" << exported->subject << "\t" << (exported->from ? exported->from->email.value_or("") : "");
    for (const auto& a : exported->attachments) {
      // A file is given as name and size, an attached message just as the word rfc822.
      expected << "\t" << (a.embedded.empty() ? a.filename + ":" + std::to_string(a.data.size()) : "rfc822");
    }
    expected << "\n";
  }
  // Flushes the list before the script reads it. The message files are written through temporaries
  // and are closed already.
  expected.close();
  std::ofstream(dir.path / "all.mbox", std::ios::binary) << mbox;
  const std::string script = std::string(QUELLBOX_SOURCE_DIR) + "/tests/export/mail_readers.py";
  if (!testing::run_program({"/usr/bin/python3", script, dir.path.string()})) {
    const fs::path kept = fs::temp_directory_path() / "quellbox-mail-readers-failed";
    // The temporary directory goes when the test ends, so its files are copied to a fixed place
    // where the script can be run again. An earlier copy is removed first, as fs::copy does not
    // replace files.
    fs::remove_all(kept);
    fs::copy(dir.path, kept);
    ADD_FAILURE() << "the readers disagree: run /usr/bin/python3 " << script << " " << kept;
  }
}

// ---- real files ----

TEST(RealFiles, EveryMessageOfTheFixturesWritesAndReadsBack) {
  const fs::path dir = fs::path(QUELLBOX_SHARED_DIR) / "fixtures";
  std::size_t total = 0;
  for (const char* name : {"pst/outlook-4-items.pst", "pst/outlook-3mb.pst", "pst/dist-list.pst", "pst/merge-input.pst",
                           "pst/sample-contacts.pst", "pst/split-part0.pst", "ost/personal-storage.ost"}) {
    SCOPED_TRACE(name);
    auto store = testing::open_store(dir / name);
    ASSERT_TRUE(store);
    const NameMap names = read_store_names(*store);
    for (const NodeEntry& node : store->file.nodes()) {
      // The node index holds nodes of many kinds; the NID's type picks out the ordinary messages,
      // whichever folder they are in.
      if (nid_type(node.nid) != kNidTypeNormalMessage) continue;
      auto exported = export_message(*store, node.nid, MailExportOptions{});
      if (!exported) continue;  // not every NID of type 4 is a message the folders show
      ++total;
      auto back = read_eml(as_bytes(write_eml(*exported)));
      ASSERT_TRUE(back) << back.error().to_string();
      expect_same(*exported, *back);
      auto mapi = read_mapi_message(*store, node.nid, names);
      ASSERT_TRUE(mapi);
      auto msg = read_msg(write_msg(*mapi));
      ASSERT_TRUE(msg);
      // Named properties without a name in the store's map cannot be told apart and stay behind.
      std::erase_if(mapi->properties.properties,
                    [&](const LogicalProperty& p) { return p.prop_id >= 0x8000 && !names.contains(p.prop_id); });
      // The entries were taken out after write_msg had seen them, so the writer got the full list
      // and just the expected number was corrected. For MSG the test compares counts, not values.
      EXPECT_EQ(msg->properties.properties.size(), mapi->properties.properties.size());
      EXPECT_EQ(msg->recipients.size(), mapi->recipients.size());
      EXPECT_EQ(msg->attachments.size(), mapi->attachments.size());
    }
  }
  // A message that does not export is passed over above, so without this the test would succeed
  // even if none of them did.
  EXPECT_GT(total, 10u);
}

}  // namespace
}  // namespace pst::mail
