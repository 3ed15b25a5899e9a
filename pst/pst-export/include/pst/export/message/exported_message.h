// One stored message in readable form, and the coded notes for every part of
// it that could not be carried over unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pst {

// A note of the conversion: the code "PST-W501" .. "PST-W506" (there is no
// W505) and its message. Notes inform; a message with notes still converts.
struct ExportNote {
  std::string code;
  std::string message;

  friend bool operator==(const ExportNote&, const ExportNote&) = default;
};

// A sender or recipient. `email` is a plain Internet address or nothing.
struct MailAddress {
  std::string name;
  std::optional<std::string> email;

  friend bool operator==(const MailAddress&, const MailAddress&) = default;
};

struct ExportedMessage;

struct ExportedAttachment {
  std::string filename;
  std::vector<std::uint8_t> data;
  std::optional<std::string> mime;
  std::optional<std::string> content_id;
  // An attached message, when the export was asked for them: its one
  // element (a vector, so that the type may hold itself); `data` is empty.
  std::vector<ExportedMessage> embedded;
};

// PidTagHtml as stored, with the code page its bytes are written in.
struct HtmlBody {
  std::vector<std::uint8_t> bytes;
  std::uint32_t codepage = 65001;
};

// Dates stay FILETIMEs (100 ns since 1601); a zero FILETIME is never kept.
struct ExportedMessage {
  std::string message_class = "IPM.Note";  // PidTagMessageClass
  std::string subject;
  std::optional<std::uint64_t> sent;      // submit, else delivery, else creation, else modification time
  std::optional<std::uint64_t> received;  // delivery time
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::optional<std::int32_t> importance;  // 0 low, 1 normal, 2 high; others pass through
  std::optional<std::string> body;
  std::vector<ExportNote> notes;  // in the order they arose
  std::optional<MailAddress> from;
  std::optional<HtmlBody> html;
  std::optional<std::vector<std::uint8_t>> rtf;  // only for a message with neither body nor html
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::vector<MailAddress> bcc;
  // Reply-To: each with its address; a name equal to it is left out.
  std::vector<MailAddress> reply_to;
  std::vector<ExportedAttachment> attachments;   // by value only, in subnode NID order
  std::optional<std::string> transport_headers;  // PidTagTransportMessageHeaders
  bool read = true;                              // PidTagMessageFlags has MSGFLAG_READ, or has none
  // The code page its 8-bit strings are read in, its recipients' and
  // attachments' too (`string8_codepage`; 0: as UTF-8).
  std::uint32_t string8_codepage = 0;
};

// The notes, each built in one place so their words stay exact.
namespace note {

// PST-W501: a class other than IPM.Note* and IPM.Post*.
[[nodiscard]] ExportNote plain_message(std::string_view message_class);
// PST-W502: an attachment that is not stored by value.
[[nodiscard]] ExportNote attachment_left_out(std::string_view name, std::int32_t method);
// PST-W502 for an OLE object whose data is missing or cannot be read, from
// the note `attachment_left_out` gave it.
[[nodiscard]] ExportNote object_unreadable(const ExportNote& left_out);
// PST-W503: no Internet address remains for the sender or for a recipient.
[[nodiscard]] ExportNote sender_without_address();
[[nodiscard]] ExportNote recipient_without_address(std::string_view name);
// PST-W504: the message's only body is compressed RTF.
[[nodiscard]] ExportNote rtf_only();
// PST-W506: a stored address that is not plain; `who` is "sender" or
// "recipient {name}".
[[nodiscard]] ExportNote address_unwrapped(std::string_view who, std::string_view kept);
[[nodiscard]] ExportNote address_dropped(std::string_view who);

}  // namespace note

// Whether PidTagMessageClass names a note or a post, the two classes whose
// fields all carry over: "IPM.NOTE" or "IPM.POST" at the start in any ASCII case.
[[nodiscard]] bool is_note_or_post(std::string_view message_class) noexcept;

}  // namespace pst
