// What a mail file must carry of a message, reduced to what two readers
// can agree on: the subject, the sender's, the recipients' and the
// Reply-To's Internet addresses, the plain text, each attachment's name and
// bytes (as a hash), and the attached messages likewise. A message written as EML, MBOX or MSG
// and read back from the archive is compared with its source this way; the
// summaries are small, and a run keeps only a digest of one a message until
// it checks them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pst/export/message/exported_message.h"
#include "pst/mail/message.h"

namespace pst::engine {

using Hash = std::array<std::uint8_t, 32>;  // SHA-256

[[nodiscard]] Hash sha256_of(std::span<const std::uint8_t> bytes);

struct MailSummary {
  std::string subject;              // without the store's prefix mark; white space runs as one blank, none at the ends
  std::optional<std::string> from;  // lower-case address
  std::vector<std::pair<std::int32_t, std::string>> recipients;  // (type, lower-case address), sorted
  std::vector<std::string> reply_to;                             // lower-case addresses, sorted
  std::optional<Hash> body;                               // of the plain text, line ends as LF, trailing space dropped
  std::vector<std::pair<std::string, Hash>> attachments;  // (name, bytes), sorted
  std::vector<MailSummary> embedded;                      // the attached messages, in order
};

// Of the plain text: line ends as LF and no trailing white space (a body
// that is a mail file's only part gains a line end, and CR LF is the
// file's, not the text's).
[[nodiscard]] Hash text_hash(std::string_view text);
// A summary's last step, whoever read it: the subject and the attachment
// names trimmed as a header's text is, every list sorted.
void finish_summary(MailSummary& summary);

[[nodiscard]] MailSummary summary_of(const ExportedMessage& message);
[[nodiscard]] MailSummary summary_of(const mail::MailMessage& message);

// A digest of every part of a summary: two summaries with the same digest
// are equal, so a run need keep only this a message until it checks them.
[[nodiscard]] Hash summary_digest(const MailSummary& summary);

// The summary of an EML (or an MBOX's message) as the full mail reader
// would give it, read straight from the text for the forms our own writer
// uses; none wherever the text is not plainly one of them, so that the
// full reader is asked instead. Its answer is only ever trusted when it
// agrees with the source: on any difference the full reader decides.
[[nodiscard]] std::optional<MailSummary> quick_summary(std::span<const std::uint8_t> eml);

// Where `back` fails to carry `source`, in words ("subject", "attachment
// x.pdf"); empty when it carries all of it. A part the source lacks (no
// address, no plain text) is not asked of the copy, and the copy may hold
// more attachments than its source (an RTF body comes as message.rtf).
[[nodiscard]] std::string summary_difference(const MailSummary& source, const MailSummary& back);

}  // namespace pst::engine
