// The fixed texts of the conversion's notes and of the viewer's errors.
#include <gtest/gtest.h>

#include "pst/export/message/exported_message.h"
#include "pst/view/viewer_error.h"

namespace pst {
namespace {

// Each factory result is compared with the literal at the same index, as code and text together,
// so both arrays must keep the same order and length.
TEST(Notes, TextsAreExact) {
  // The second argument is the attachment method. Methods 2 and 4 must give the same text, while
  // 0, 7 and -1 pin the fallback on both sides of the known values.
  const ExportNote notes[] = {
      note::plain_message("IPM.Schedule.Meeting.Request"),
      note::attachment_left_out("a.lnk", 2),
      note::attachment_left_out("b", 4),
      note::attachment_left_out("mail.msg", 5),
      note::attachment_left_out("attachment-1", 6),
      note::attachment_left_out("c", 0),
      note::attachment_left_out("d", 7),
      note::attachment_left_out("e", -1),
      note::rtf_only(),
  };
  const ExportNote expected[] = {
      {"PST-W501",
       "IPM.Schedule.Meeting.Request item exported as a plain message (its specific fields are not "
       "converted)"},
      {"PST-W502", "attachment a.lnk not exported: stored by reference (a link to a file elsewhere)"},
      {"PST-W502", "attachment b not exported: stored by reference (a link to a file elsewhere)"},
      {"PST-W502", "attachment mail.msg not exported: an embedded message (not supported yet, R-22)"},
      {"PST-W502", "attachment attachment-1 not exported: an OLE object"},
      {"PST-W502", "attachment c not exported: unknown attachment method"},
      {"PST-W502", "attachment d not exported: unknown attachment method"},
      {"PST-W502", "attachment e not exported: unknown attachment method"},
      {"PST-W504", "the message has only an RTF body; exported as the attachment message.rtf"},
  };
  // A fatal check, because the loop below indexes both arrays by the length of the first and would
  // read past a shorter one.
  ASSERT_EQ(std::size(notes), std::size(expected));
  for (std::size_t i = 0; i < std::size(notes); ++i) EXPECT_EQ(notes[i], expected[i]);
}

TEST(Notes, NotesAndPostsAreTheClassesThatCarryOver) {
  // Case must not matter, and what follows the prefix is free: "IPM.Notes" passes although no dot
  // comes after "IPM.Note".
  for (const char* passes : {"IPM.Note", "ipm.note.smime", "IPM.Post", "IPM.NOTE.Receipt", "IPM.Notes"}) {
    EXPECT_TRUE(is_note_or_post(passes)) << passes;
  }
  // The match is anchored at the start, so a leading space or "REPORT." fails, as does a class
  // shorter than the prefix, such as "IPM.Not".
  for (const char* noted :
       {"IPM", "IPM.Not", "IPM.Appointment", "IPM.Contact", "REPORT.IPM.Note.NDR", " IPM.Note", ""}) {
    EXPECT_FALSE(is_note_or_post(noted)) << noted;
  }
}

// Identifiers print as uppercase hex without padding, the attachment number as decimal; a nested
// reason follows its prefix unchanged.
TEST(ViewerErrors, TextsAreExact) {
  EXPECT_EQ(
      ViewerError(ViewerError::CannotOpen{"PST-M008: the PST is password-protected: give its password to open it"})
          .to_string(),
      "cannot open this file: PST-M008: the PST is password-protected: give its password to open it");
  EXPECT_EQ(ViewerError(ViewerError::NoFolder{0x8022}).to_string(), "no folder 0x8022 in this file");
  EXPECT_EQ(ViewerError(ViewerError::NoMessage{0x200024}).to_string(), "no message 0x200024 in this file");
  EXPECT_EQ(ViewerError(ViewerError::NoAttachment{0xAB, 3}).to_string(), "message 0xAB has no attachment 3");
  EXPECT_EQ(ViewerError(ViewerError::MessageUnreadable{"cannot copy: x", 0x4}).to_string(),
            "message 0x4 cannot be read: cannot copy: x");
}

}  // namespace
}  // namespace pst
