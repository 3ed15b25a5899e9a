// The HTML or plain text that an RTF body carries inside it (MS-OXRTFEX):
// RTF that Outlook made from HTML says \fromhtml1 in its header, from plain
// text \fromtext. Its text outside \htmlrtf ... \htmlrtf0 runs, with the
// contents of its {\*\htmltag} groups, is the original.
//
// A reading that never fails and is linear in the input: an RTF without
// either word, or not RTF at all, gives none. Groups deeper than 256 levels
// are read as if they were at that level.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pst::mail {

struct EncapsulatedBody {
  bool html = false;  // else plain text
  std::string text;   // UTF-8
};

[[nodiscard]] std::optional<EncapsulatedBody> encapsulated_body(std::span<const std::uint8_t> rtf);

// The body a message whose only text is RTF shows: what the RTF wraps, as
// `encapsulated_body` gives it, else the plain text of the RTF itself (its
// paragraphs as CRLF, tables, headers, fields' instructions, pictures and
// objects left out). None only for bytes that are no RTF.
[[nodiscard]] std::optional<EncapsulatedBody> rtf_body_text(std::span<const std::uint8_t> rtf);

}  // namespace pst::mail
