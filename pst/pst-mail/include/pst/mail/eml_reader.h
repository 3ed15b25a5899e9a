// One RFC 5322 message (an EML file, or one message of an MBOX) read into the
// properties a PST stores for it.
//
// What is read: the subject (its prefix split off as Outlook does), the
// sender (Sender, else From) and the represented sender (From), the To, Cc
// and Bcc recipients with display names and SMTP addresses, Date as the
// submit time and the newest Received date (else Date) as the delivery
// time, Message-ID, In-Reply-To, References, Reply-To (one_off.h), the
// importance, the read flag (Status/X-Status without R reads as unread),
// the whole header block as the transport headers; the first text/plain
// and text/html parts that are not attachments as the bodies (the HTML with
// its own code page where it is known, else turned into UTF-8); every other
// leaf part as an attachment by value, inline with its Content-ID where it
// has one inside multipart/related or says so; message/rfc822 parts as embedded messages;
// an application/ms-tnef part (winmail.dat) decoded (tnef_reader.h), its
// bodies (those the MIME parts lack), RTF, attachments and attached messages
// the message's own, or, where it does not decode, kept as an attachment
// with a note.
//
// Damaged MIME is read as well as GMime can: a missing closing boundary ends
// the part at the end of the input, bad base64 or quoted-printable decodes
// what it can. Parts deeper than `kMaxMimeDepth` are left out, so a deeply
// nested input costs no more than a flat one; the message says so in a note.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "pst/mail/message.h"

namespace pst::mail {

inline constexpr std::size_t kMaxMimeDepth = 64;

// PST-E007 for an empty input and for one that holds no message header.
[[nodiscard]] tl::expected<MailMessage, MailError> read_eml(std::span<const std::uint8_t> bytes);

// The subject split as Outlook does: a prefix of one to three characters
// other than a digit, space or colon, then ":" and one space ("RE: ",
// "Fwd: "; "Sale: " is none: four letters), and the normalised rest.
struct SplitSubject {
  std::string prefix;
  std::string normalized;
};
[[nodiscard]] SplitSubject split_subject(std::string_view subject);

}  // namespace pst::mail
