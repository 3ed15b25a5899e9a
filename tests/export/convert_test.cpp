// The message's own fields and its attachments, from hand-made property
// lists in the shape of a node read whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../format/lzfu_writer.h"
#include "pst/export/message/convert.h"
#include "pst/format/messaging/properties.h"

namespace pst {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

using Record = LogicalProperty;
using Records = std::vector<Record>;
constexpr std::uint16_t kPtUnicode = kPtypString;
constexpr std::uint16_t kPtLong = kPtypInteger32;
constexpr std::uint16_t kPtBinary = kPtypBinary;
constexpr std::uint16_t kPtSystime = kPtypTime;

// Writes UTF-16 with the low byte first and adds no terminator: the letter A becomes 41 00.
Record unicode(std::uint16_t id, std::u16string_view text) {
  Bytes value;
  for (char16_t unit : text) {
    value.push_back(static_cast<std::uint8_t>(unit));
    value.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return {value, id, kPtUnicode};
}
Record long_value(std::uint16_t id, std::int32_t v) {
  Bytes value(4);
  // The value is made unsigned before the shift, so a negative number gives its two's complement
  // bytes, low byte first: -5 is stored as FB FF FF FF.
  for (int i = 0; i < 4; ++i) value[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
  return {value, id, kPtLong};
}
Record time_value(std::uint16_t id, std::uint64_t filetime) {
  Bytes value(8);
  for (int i = 0; i < 8; ++i) value[i] = static_cast<std::uint8_t>(filetime >> (8 * i));
  return {value, id, kPtSystime};
}
Record binary(std::uint16_t id, Bytes value) { return {std::move(value), id, kPtBinary}; }

ExportedMessage convert(const Records& records) { return convert_message_properties(records); }

std::vector<std::string> codes(const ExportedMessage& m) {
  std::vector<std::string> out;
  for (const ExportNote& n : m.notes) out.push_back(n.code);
  return out;
}

constexpr std::uint64_t kMonday = 0x01D9'0000'0000'0000;
// A FILETIME counts steps of 100 nanoseconds, so 86,400 seconds times 10,000,000 make exactly one
// day.
constexpr std::uint64_t kTuesday = kMonday + 864'000'000'000;

TEST(Convert, HeaderFieldsAndTheirFallbacks) {
  // With no properties at all, the class falls back to IPM.Note and the subject is empty text,
  // while the optional fields checked below stay unset. None of that is worth a note.
  const ExportedMessage bare = convert({});
  EXPECT_EQ(bare.message_class, "IPM.Note");
  EXPECT_EQ(bare.subject, "");
  EXPECT_FALSE(bare.sent || bare.received || bare.importance || bare.body || bare.from || bare.html || bare.rtf);
  EXPECT_THAT(bare.notes, IsEmpty());

  const ExportedMessage full = convert({
      long_value(0x0017, -5),
      unicode(0x001A, u"IPM.Note"),
      unicode(0x0037, u"\x01\x05RE: plan"),
      time_value(0x0039, 0),  // a zero submit time is no time
      time_value(0x0E06, kTuesday),
      unicode(0x1000, u"Body\0"),
      unicode(0x1035, u"<id@host>"),
      unicode(0x1039, u"<a@host> <b@host>"),
      unicode(0x1042, u"<a@host>"),
      time_value(0x3007, kMonday),
  });
  // U+0001 and the character after it only record the length of the subject's prefix and are
  // dropped, so the text starts at RE.
  EXPECT_EQ(full.subject, "RE: plan");
  // The zero submit time counts as absent, and the delivery time comes next in line. The creation
  // time 0x3007 is also there, with Monday, so Tuesday shows that delivery goes before it.
  EXPECT_EQ(full.sent, kTuesday);
  EXPECT_EQ(full.received, kTuesday);
  // Importance is taken over as stored, with no check of its range.
  EXPECT_EQ(full.importance, -5);
  EXPECT_EQ(full.body, "Body");
  EXPECT_EQ(full.message_id, "<id@host>");
  EXPECT_EQ(full.references, "<a@host> <b@host>");
  EXPECT_EQ(full.in_reply_to, "<a@host>");

  // With nothing else to go by, the creation time becomes the sent time; on the next line a submit
  // time that is not zero wins over the delivery time.
  EXPECT_EQ(convert({time_value(0x3007, kMonday)}).sent, kMonday);
  EXPECT_EQ(convert({time_value(0x0039, kMonday), time_value(0x0E06, kTuesday)}).sent, kMonday);
}

// The class is compared without regard to case and classes below IPM.Note count as notes, so
// ipm.note.smime passes quietly. Any other kind keeps its class and gets a note that starts with
// it.
TEST(Convert, ClassesOtherThanNoteAndPostGetANote) {
  EXPECT_THAT(convert({unicode(0x001A, u"ipm.note.smime")}).notes, IsEmpty());
  const ExportedMessage meeting = convert({unicode(0x001A, u"IPM.Schedule.Meeting.Request")});
  EXPECT_EQ(meeting.message_class, "IPM.Schedule.Meeting.Request");
  ASSERT_EQ(meeting.notes.size(), 1u);
  EXPECT_EQ(meeting.notes[0].code, "PST-W501");
  EXPECT_THAT(meeting.notes[0].message, ::testing::StartsWith("IPM.Schedule.Meeting.Request item exported"));
}

// RTF is used only when there is neither binary HTML nor a plain body. HTML counts as present even
// when empty, and takes code page 65001 unless 0x3FDE gives another. A stream that cannot be
// unpacked leaves the message without RTF and without a note.
TEST(Convert, BodiesHtmlAndRtf) {
  const Bytes rtf_stream = testing::kLzfuExample1;
  const std::string rtf_text(testing::kLzfuExample1Text);
  struct Case {
    const char* what;
    Records records;
    bool html;
    std::uint32_t codepage;
    std::optional<std::string> rtf;
  };
  const Case cases[] = {
      {"only U+0000 in the body", {unicode(0x1000, u"\0\0"), binary(0x1009, rtf_stream)}, false, 0, rtf_text},
      {"HTML wins over RTF",
       {binary(0x1009, rtf_stream), binary(0x1013, {'<', 'p', '>'}), long_value(0x3FDE, 1252)},
       true,
       1252,
       std::nullopt},
      {"empty HTML is HTML", {binary(0x1009, rtf_stream), binary(0x1013, {})}, true, 65001, std::nullopt},
      {"HTML stored as text is not used", {{Bytes{'<', 0}, 0x1013, kPtUnicode}}, false, 0, std::nullopt},
      {"a plain body wins over RTF", {unicode(0x1000, u"text"), binary(0x1009, rtf_stream)}, false, 0, std::nullopt},
      {"a broken RTF stream",
       {binary(0x1009, Bytes(rtf_stream.begin(), rtf_stream.begin() + 20))},
       false,
       0,
       std::nullopt},
      {"an empty stored RTF", {binary(0x1009, testing::lzfu_store(Bytes{}))}, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExportedMessage m = convert(c.records);
    ASSERT_EQ(m.html.has_value(), c.html);
    if (c.html) {
      EXPECT_EQ(m.html->codepage, c.codepage);
    }
    // Compares presence before content, because an RTF that unpacks to nothing is still an RTF and
    // still gets its note, unlike one that is absent.
    ASSERT_EQ(m.rtf.has_value(), c.rtf.has_value());
    if (c.rtf) {
      EXPECT_EQ(std::string(m.rtf->begin(), m.rtf->end()), *c.rtf);
      EXPECT_EQ(codes(m), std::vector<std::string>{"PST-W504"});
    } else {
      EXPECT_THAT(m.notes, IsEmpty());
    }
  }
}

TEST(Convert, NotesComeInTheOrderTheyArise) {
  const ExportedMessage m = convert({
      unicode(0x001A, u"IPM.Contact"),
      binary(0x1009, testing::kLzfuExample2),
      unicode(0x0C1A, u"Ann"),
      unicode(0x0C1F, u"Ann <ann@@example>"),
  });
  // The order is that of the conversion steps, class, sender, then RTF, and not that of the
  // records, where the RTF stands before the sender. The bracketed text has two @ signs, so the
  // address is dropped (PST-W506) and Ann is left with her name alone (PST-W503).
  EXPECT_EQ(codes(m), (std::vector<std::string>{"PST-W501", "PST-W506", "PST-W503", "PST-W504"}));
  EXPECT_EQ(m.from, (MailAddress{"Ann", std::nullopt}));
}

// A missing name is made from the number of attachments kept so far plus one. The OLE object is
// reported as attachment-1 but not kept, so the next unnamed one gets attachment-1 too, and the
// one after it attachment-2. Without a method an attachment counts as stored by value, and the
// long file name wins over the short and the display name.
TEST(Convert, AttachmentsByValueAreNamedInTurn) {
  ExportedMessage m;
  const Records ole = {long_value(0x3705, 6)};
  const Records unnamed = {binary(0x3701, {1, 2, 3}), long_value(0x3705, 1)};
  const Records no_method = {unicode(0x370E, u"image/png"), unicode(0x3712, u"img1@x")};
  const Records by_name = {unicode(0x3001, u"Display"), unicode(0x3704, u"SHORT.TXT"), unicode(0x3707, u"long.txt")};
  const Records by_reference = {unicode(0x3704, u"LINK.LNK"), long_value(0x3705, 4)};
  for (const Records* r : {&ole, &unnamed, &no_method, &by_name, &by_reference}) {
    convert_attachment(*r, m);
  }
  EXPECT_THAT(m.attachments, ElementsAre(Field(&ExportedAttachment::filename, "attachment-1"),
                                         Field(&ExportedAttachment::filename, "attachment-2"),
                                         Field(&ExportedAttachment::filename, "long.txt")));
  EXPECT_EQ(m.attachments[0].data, (Bytes{1, 2, 3}));
  // An attachment without a data property is kept with empty contents, so its name, type and
  // content id are not lost.
  EXPECT_THAT(m.attachments[1].data, IsEmpty());
  EXPECT_EQ(m.attachments[1].mime, "image/png");
  EXPECT_EQ(m.attachments[1].content_id, "img1@x");
  EXPECT_EQ(m.attachments[0].mime, std::nullopt);
  EXPECT_THAT(m.notes, ElementsAre(ExportNote{"PST-W502", "attachment attachment-1 not exported: an OLE object"},
                                   ExportNote{"PST-W502",
                                              "attachment LINK.LNK not exported: stored by reference (a "
                                              "link to a file elsewhere)"}));
}

}  // namespace
}  // namespace pst
