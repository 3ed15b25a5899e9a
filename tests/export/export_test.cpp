// Exporting messages of builder files: every field, the notes in their
// order, attachments, and the failures that end a conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../format/lzfu_writer.h"
#include "pst/export/message/export.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/ndb/subnode.h"
#include "pst/format/text.h"
#include "store_fixture.h"

namespace pst {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::int64_t kBase = 1'700'000'000;

std::string hex(std::uint32_t nid) { return text::cat(text::Hex{nid}); }

pstb::Bytes bytes(std::string_view s) { return pstb::Bytes(s.begin(), s.end()); }

std::vector<std::string> codes(const ExportedMessage& m) {
  std::vector<std::string> out;
  for (const ExportNote& n : m.notes) out.push_back(n.code);
  return out;
}

// One folder of the given messages, built and opened.
struct Built {
  // Kept beside the opened store because some tests change its bytes and open it again, and
  // because it maps folders and messages to their NIDs.
  pstb::BuiltStore file;
  std::optional<OpenStore> store;

  std::uint32_t nid(std::size_t i = 0) const { return file.store.message("Inbox", i); }
  // Uses the store without checking it, so a test must first assert that the file opened.
  MessageResult<ExportedMessage> get(std::size_t i = 0) const { return export_message(*store, nid(i)); }
};

Built build(std::vector<pstb::Message> messages, const testing::FileVariant& variant) {
  pstb::Store spec;
  spec.folders = {pstb::Folder{.name = "Inbox", .messages = std::move(messages)}};
  variant.apply(spec);
  Built b{pstb::build(spec, variant.layout), std::nullopt};
  b.store = testing::open_store(b.file);
  return b;
}

// Sets most fields at once, with parts that are meant to cause notes: Carol has only an Exchange
// address, Dan's is in display form, and the second attachment is an embedded message. The sender
// is of type EX as well but has an SMTP address, so there is no note for that.
pstb::Message full_message() {
  pstb::Message m;
  m.subject = "\x01\x05RE: Quarterly figures";
  m.sender = {
      .name = "Ann Example", .address = "/o=Org/ou=Site/cn=Recipients/cn=ann", .type = "EX", .smtp = "ann@example.com"};
  m.submit_time = pstb::filetime_from_unix(kBase);
  m.delivery_time = pstb::filetime_from_unix(kBase + 60);
  m.importance = 2;
  m.body = "Plain text body";
  // \xE9 is an accented e in code page 1252 and not valid UTF-8 by itself, so getting the same
  // byte back shows that the HTML is handed over unconverted, with its code page beside it.
  m.html = bytes("<p>caf\xE9</p>");
  m.codepage = 1252;
  m.message_id = "<abc@example.com>";
  m.in_reply_to = "<prev@example.com>";
  m.references = "<first@example.com> <prev@example.com>";
  m.recipients = {
      {.address = {.name = "Bob", .address = "bob@example.com"}, .type = 1},
      {.address = {.name = "Carol", .address = "/o=Org/cn=carol", .type = "EX"}, .type = 2},
      {.address = {.name = "Dan", .address = "Dan <dan@example.com>"}, .type = 3},
  };
  auto inner = std::make_shared<pstb::Message>();
  inner->subject = "Inner";
  m.attachments = {
      {.filename = "report.pdf", .data = bytes("%PDF-1.4 ..."), .mime = "application/pdf", .content_id = "rep1"},
      {.filename = "Forwarded", .embedded = inner},
      {.filename = "", .data = bytes("no name")},
  };
  return m;
}

class MessageExport : public ::testing::TestWithParam<testing::FileVariant> {};

TEST_P(MessageExport, AFullMessage) {
  const Built b = build({full_message()}, GetParam());
  ASSERT_TRUE(b.store);
  auto m = b.get();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->message_class, "IPM.Note");
  EXPECT_EQ(m->subject, "RE: Quarterly figures");
  EXPECT_EQ(m->sent, pstb::filetime_from_unix(kBase));
  EXPECT_EQ(m->received, pstb::filetime_from_unix(kBase + 60));
  EXPECT_EQ(m->importance, 2);
  EXPECT_EQ(m->body, "Plain text body");
  ASSERT_TRUE(m->html);
  EXPECT_EQ(m->html->bytes, bytes("<p>caf\xE9</p>"));
  EXPECT_EQ(m->html->codepage, 1252u);
  EXPECT_FALSE(m->rtf);
  EXPECT_EQ(m->message_id, "<abc@example.com>");
  EXPECT_EQ(m->in_reply_to, "<prev@example.com>");
  EXPECT_EQ(m->references, "<first@example.com> <prev@example.com>");
  EXPECT_EQ(m->from, (MailAddress{"Ann Example", "ann@example.com"}));
  EXPECT_THAT(m->to, ElementsAre(MailAddress{"Bob", "bob@example.com"}));
  EXPECT_THAT(m->cc, ElementsAre(MailAddress{"Carol", std::nullopt}));
  EXPECT_THAT(m->bcc, ElementsAre(MailAddress{"Dan", "dan@example.com"}));
  ASSERT_EQ(m->attachments.size(), 2u);
  EXPECT_EQ(m->attachments[0].filename, "report.pdf");
  EXPECT_EQ(m->attachments[0].data, bytes("%PDF-1.4 ..."));
  EXPECT_EQ(m->attachments[0].mime, "application/pdf");
  EXPECT_EQ(m->attachments[0].content_id, "rep1");
  // The third stored attachment is the second one kept, since the embedded message is left out,
  // and its made-up name follows that count.
  EXPECT_EQ(m->attachments[1].filename, "attachment-2");
  EXPECT_EQ(m->attachments[1].data, bytes("no name"));
  // Recipients are converted before attachments, and the notes appear in that order.
  EXPECT_THAT(m->notes, ElementsAre(ExportNote{"PST-W503",
                                               "recipient Carol has no Internet address (Exchange only); exported "
                                               "with the name only"},
                                    ExportNote{"PST-W506",
                                               "recipient Dan: stored address is not a plain address; exported as "
                                               "<dan@example.com>"},
                                    ExportNote{"PST-W502",
                                               "attachment Forwarded not exported: an embedded message (not "
                                               "supported yet, R-22)"}));
}

TEST_P(MessageExport, RtfOnlyMessagesAndOtherClasses) {
  pstb::Message rtf;
  rtf.message_class = "IPM.Appointment";
  rtf.sender = {.name = "Exchange Only", .address = "/o=Org/cn=x", .type = "EX"};
  rtf.rtf = testing::kLzfuExample1;
  rtf.recipients = {{.address = {.name = "", .address = ""}}};
  pstb::Message both = rtf;
  both.message_class = "IPM.Post";
  both.sender = {};
  both.recipients = {};
  // Empty but set, which is different from no HTML: it is enough to keep the RTF from being used,
  // so the PST-W504 note goes away as well.
  both.html = pstb::Bytes{};
  const Built b = build({rtf, both}, GetParam());
  ASSERT_TRUE(b.store);

  auto m = b.get(0);
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(m->rtf);
  EXPECT_EQ(std::string(m->rtf->begin(), m->rtf->end()), testing::kLzfuExample1Text);
  EXPECT_EQ(m->from, (MailAddress{"Exchange Only", std::nullopt}));
  EXPECT_THAT(m->to, ElementsAre(MailAddress{"", std::nullopt}));
  // The message's own properties come first, giving the notes on class, sender and RTF; the
  // recipient table is read after them and adds the last one.
  EXPECT_EQ(codes(*m), (std::vector<std::string>{"PST-W501", "PST-W503", "PST-W504", "PST-W503"}));
  EXPECT_EQ(m->notes[0].message,
            "IPM.Appointment item exported as a plain message (its specific fields are not converted)");
  EXPECT_EQ(m->notes[3].message, "recipient  has no Internet address (Exchange only); exported with the name only");

  auto html = b.get(1);
  ASSERT_TRUE(html) << html.error();
  ASSERT_TRUE(html->html);
  EXPECT_THAT(html->html->bytes, IsEmpty());
  EXPECT_EQ(html->html->codepage, 65001u);
  EXPECT_FALSE(html->rtf);
  EXPECT_FALSE(html->from);
  EXPECT_THAT(html->notes, IsEmpty());
}

TEST_P(MessageExport, NidsThatAreNoMessage) {
  const Built b = build({full_message()}, GetParam());
  ASSERT_TRUE(b.store);
  const std::uint32_t folder = b.file.store.folder("Inbox");
  // Four ways to miss: a node of another type, a NID of message type (0x7FFFE4 & 0x1F is 4) that
  // no node has, the message's own NID with its type changed, and zero. They share one error text,
  // so a caller cannot tell them apart.
  for (const std::uint32_t nid : {folder, 0x7FFFE4u, b.nid() | 0x01u /* an attachment's type */, 0u}) {
    auto m = export_message(*b.store, nid);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "no message 0x" + hex(nid) + " in this file");
  }
}

// Rewrites one field of a node's NBT leaf entry (nid +0, bidData +8,
// bidSub +16) and mends the page's CRC.
void set_node_entry(pstb::BuiltFile& file, std::uint32_t nid, std::uint64_t field, std::uint64_t value) {
  const std::uint64_t entry = file.map.node(nid).entry;
  file.set_u64(entry + field, value);
  // Rounds down to the start of the page that holds the entry: with 512-byte pages an entry at
  // 0x4A28 lies in the page at 0x4A00. The CRC covers the changed bytes, and unless it is mended
  // the page itself would be damaged rather than the one node meant.
  file.fix_page_crc(entry - entry % file.info().page_size);
}

// The data BID of one subnode of a message.
std::uint64_t subnode_data(const Built& b, std::uint32_t message, std::uint32_t subnode) {
  // Reads through the store as it was last opened, so this must be called while that still matches
  // the file's subnode tree.
  auto map = read_subnode_tree(b.store->file, b.file.map.node(message).bid_sub);
  EXPECT_TRUE(map) << map.error();
  const SubnodeEntry* entry = map ? map->find(subnode) : nullptr;
  EXPECT_NE(entry, nullptr);
  // A function that returns a value cannot use ASSERT, so a failure is recorded above and 0, the
  // BID for no data, is returned.
  return entry ? entry->bid_data : 0;
}

// Points the data of the first subnode of `type` of a message (whose subnode
// tree is one SLBLOCK: nid +0, bidData +8, bidSub +16 in 24-byte entries
// from byte 8) at a block the file does not have.
void lose_subnode_data(Built& b, std::uint32_t message, std::uint32_t wanted, bool by_type) {
  const std::uint64_t block = b.file.map.node(message).bid_sub;
  pstb::Bytes plain = b.file.plain(block);
  // Type 2 with level 0 is a leaf block. At level 1 the entries would be 16 bytes long and point
  // to further blocks, so the walk below would misread them.
  ASSERT_EQ(plain[0], 0x02);
  ASSERT_EQ(plain[1], 0x00) << "an SLBLOCK";
  // The bound stops the loop before a last piece too short to be a whole entry.
  for (std::size_t at = 8; at + 24 <= plain.size(); at += 24) {
    // The top byte is widened first because a byte shifted left by 24 as a plain int could run
    // into the sign bit.
    const std::uint32_t nid = static_cast<std::uint32_t>(plain[at] | plain[at + 1] << 8 | plain[at + 2] << 16 |
                                                         static_cast<std::uint32_t>(plain[at + 3]) << 24);
    // The recipient table has a fixed NID and is looked up by it; an attachment's NID varies, so
    // there the first one of the type is taken.
    if (by_type ? nid_type(nid) != wanted : nid != wanted) continue;
    for (int i = 0; i < 8; ++i) plain[at + 8 + i] = static_cast<std::uint8_t>(0x7FFFF0ull >> (8 * i));
    b.file.rewrite_block(block, plain);
    return;
  }
  // Without this a message left intact would look like an error that the export failed to notice.
  ADD_FAILURE() << "no such subnode";
}

// Five messages in one file, each broken in another place: its property data, the recipient
// table's data, the kind of context, the subnode tree, and an attachment's data. In each case the
// export must return an error and no half-filled message.
TEST_P(MessageExport, UnreadableNodesEndTheConversion) {
  pstb::Message garbage = full_message();
  garbage.raw_data = pstb::Bytes(64, 0xAB);
  Built b = build({garbage, full_message(), full_message(), full_message(), full_message()}, GetParam());
  ASSERT_TRUE(b.store);
  lose_subnode_data(b, b.nid(1), kNidRecipientTable, false);
  // The node's data now points at its own recipient table, which reads without trouble but as a
  // table, so the failure comes from the kind of context and not from a damaged block.
  set_node_entry(b.file, b.nid(2), 8, subnode_data(b, b.nid(2), kNidRecipientTable));  // a message that is a table
  set_node_entry(b.file, b.nid(3), 16, 0x7FFFF0);  // a subnode tree that is not in the file
  lose_subnode_data(b, b.nid(4), kNidTypeAttachment, true);
  // The store was opened before the edits, so the file is opened again for the export to see them.
  b.store = testing::open_store(b.file);
  ASSERT_TRUE(b.store);

  struct Case {
    std::size_t message;
    std::string text;
  };
  const Case cases[] = {
      {0, "message 0x" + hex(b.nid(0)) + " cannot be read: PST-"},
      {1, "message 0x" + hex(b.nid(1)) + " cannot be read: PST-N"},
      {2, "message 0x" + hex(b.nid(2)) + " cannot be read: cannot copy: message 0x" + hex(b.nid(2)) +
              " is not a property context"},
      {3, "message 0x" + hex(b.nid(3)) + " cannot be read: PST-N"},
      {4, "message 0x" + hex(b.nid(4)) + " cannot be read: PST-N"},
  };
  for (const Case& c : cases) {
    auto m = b.get(c.message);
    ASSERT_FALSE(m);
    // Only the start of the text is compared, which leaves the exact error code open.
    EXPECT_THAT(m.error().to_string(), StartsWith(c.text));
  }
}

TEST_P(MessageExport, AMessageWithoutSubnodesHasNoRecipientsOrAttachments) {
  pstb::Message bare;
  bare.subject = "Bare";
  bare.sender = {.name = "Ann", .address = "ann@example.com"};
  Built b = build({bare}, GetParam());
  // A subnode BID of zero means that there is no subnode tree. The export then takes recipients
  // and attachments as empty, in contrast to a BID that leads nowhere, which is an error.
  set_node_entry(b.file, b.nid(), 16, 0);
  b.store = testing::open_store(b.file);
  ASSERT_TRUE(b.store);
  auto m = b.get();
  ASSERT_TRUE(m) << m.error();
  EXPECT_THAT(m->to, IsEmpty());
  EXPECT_THAT(m->attachments, IsEmpty());
  EXPECT_THAT(m->notes, IsEmpty());
}

// The limit applies to the sum over one message as well as to each node. Two attachments of 600
// bytes make 1200, above 1000, and the whole export fails instead of keeping the first one.
TEST_P(MessageExport, TheAttachmentsKeptAreBoundedByTheDataLimit) {
  pstb::Message two;
  two.attachments = {{.filename = "a.bin", .data = pstb::Bytes(600, 'a')},
                     {.filename = "b.bin", .data = pstb::Bytes(600, 'b')}};
  pstb::Message one;
  one.attachments = {{.filename = "a.bin", .data = pstb::Bytes(600, 'a')}};
  Built b = build({two, one}, GetParam());
  ASSERT_TRUE(b.store);
  // Set on the opened store, so opening and indexing the file still ran with the usual limit.
  b.store->options.max_node_data = 1000;  // each node's values fit; both attachments together do not

  auto m = b.get(0);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "message 0x" + hex(b.nid(0)) +
                                       " cannot be read: PST-N018: attachments of one message of 1200 bytes exceeds "
                                       "limit 1000");
  // A single attachment of 600 bytes stays below the same limit. It also shows that the sum starts
  // anew for each message, since the export before it had already gone over.
  auto kept = b.get(1);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->attachments.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MessageExport, ::testing::ValuesIn(testing::kFileVariants), testing::variant_name);

}  // namespace
}  // namespace pst
