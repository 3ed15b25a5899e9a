/*
 * Builds the notes that report what an export changed or left out, and classifies message classes
 * by prefix. Each note pairs a fixed code with text made from the arguments, and related cases
 * share a code, so only the text tells them apart.
 */
#include "pst/export/message/exported_message.h"

#include "pst/format/text.h"

namespace pst {
namespace note {
namespace {

// PidTagAttachMethod (MS-OXCMSG 2.2.2.9).
std::string_view method_reason(std::int32_t method) {
  // Several methods share one reason, and a value not listed, such as 0 or 1, is reported as
  // unknown.
  switch (method) {
    case 2:
    case 3:
    case 4: return "stored by reference (a link to a file elsewhere)";
    case 5: return "an embedded message (not supported yet, R-22)";
    case 6: return "an OLE object";
    default: return "unknown attachment method";
  }
}

}  // namespace

ExportNote plain_message(std::string_view message_class) {
  return {"PST-W501",
          text::cat(message_class, " item exported as a plain message (its specific fields are not converted)")};
}

ExportNote attachment_left_out(std::string_view name, std::int32_t method) {
  return {"PST-W502", text::cat("attachment ", name, " not exported: ", method_reason(method))};
}

// Appends to the finished text, so it relies on the reason standing last in attachment_left_out:
// "an OLE object" becomes "an OLE object whose data is missing or cannot be read". The code is
// kept.
ExportNote object_unreadable(const ExportNote& left_out) {
  return {left_out.code, left_out.message + " whose data is missing or cannot be read"};
}

ExportNote sender_without_address() {
  return {"PST-W503", "sender has no Internet address (Exchange only); exported with the name only"};
}

ExportNote recipient_without_address(std::string_view name) {
  return {"PST-W503",
          text::cat("recipient ", name, " has no Internet address (Exchange only); exported with the name only")};
}

ExportNote rtf_only() {
  return {"PST-W504", "the message has only an RTF body; exported as the attachment message.rtf"};
}

ExportNote address_unwrapped(std::string_view who, std::string_view kept) {
  return {"PST-W506", text::cat(who, ": stored address is not a plain address; exported as <", kept, ">")};
}

ExportNote address_dropped(std::string_view who) {
  return {"PST-W506", text::cat(who, ": stored address is not an address; exported with the name only")};
}

}  // namespace note

// Compares only the first eight characters, ignoring ASCII case: "ipm.note.custom" and
// "IPM.Notebook" both pass, while the seven characters of "IPM.Not" fail the length check.
bool is_note_or_post(std::string_view message_class) noexcept {
  if (message_class.size() < 8) return false;
  char head[8];
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = message_class[i];
    head[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view prefix(head, 8);
  return prefix == "IPM.NOTE" || prefix == "IPM.POST";
}

}  // namespace pst
