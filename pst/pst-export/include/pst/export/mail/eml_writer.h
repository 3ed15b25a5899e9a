// A converted message written as one RFC 5322 message (CRLF line ends, 7-bit
// safe: every part that needs it is quoted-printable or base64, headers are
// RFC 2047 encoded and attachment names RFC 2231 encoded).
//
// Headers: the message's transport headers where it has them (without their
// MIME fields, which belong to the body written here), with From, To, Cc,
// Subject, Date and Message-ID added from the properties where they lack
// them; otherwise all from the properties. Bcc whenever the message knows
// its Bcc recipients.
//
// Body: the plain and HTML bodies (multipart/alternative when both; the
// HTML in its own code page's charset), with the attachments whose
// Content-ID the HTML names in multipart/related around it, the other
// attachments and attached messages (message/rfc822) in multipart/mixed
// around that. An RTF-only body goes as the attachment message.rtf, and the
// HTML or text it was made from, where it says so, else its own text, as
// the body.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pst/export/message/exported_message.h"

namespace pst::mail {

[[nodiscard]] std::string write_eml(const ExportedMessage& message);

// From must name a mailbox, and a group (the form a name without an address
// takes in To and Cc) is not one: a sender without an Internet address, and
// an item without any sender (a contact, a task), is written with its name,
// if it has one, and this address. The reserved top-level domain "invalid"
// can never be delivered to nor be taken for anyone's real address, and one
// fixed local part says plainly that the store held none rather than
// inventing one that looks like a person's.
inline constexpr std::string_view kNoSenderAddress = "unknown@invalid";

// The fields of transport headers that `write_eml` keeps, as it writes them
// (CRLF line ends, no MIME fields), with the names of those fields: what a
// copy's From, To and Cc are read back from wherever the headers have them.
struct KeptHeaders {
  std::string block;
  std::vector<std::string> names;
};
[[nodiscard]] KeptHeaders kept_transport_headers(std::string_view headers);

// The mboxrd form of one message for an MBOX: a "From " line from its sender
// and date, the message with LF line ends and every line that matches
// /^>*From / given one more ">", then an empty line.
[[nodiscard]] std::string mboxrd_entry(const ExportedMessage& message, std::string_view eml);

// Whether `write_eml` carries an attachment of this type and these bytes as
// the lines they are (a delivery report's message/delivery-status), which an
// MBOX ends with LF; and whether a part read back with this type came so.
[[nodiscard]] bool written_as_lines(const std::optional<std::string>& mime, std::span<const std::uint8_t> bytes);
[[nodiscard]] bool read_as_lines(const std::optional<std::string>& mime);

}  // namespace pst::mail
