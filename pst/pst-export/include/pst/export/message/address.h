// Sender and recipient addresses: which stored property gives the Internet
// (SMTP) address, how it is cleaned, and the notes when it cannot be carried
// over unchanged.
//
// Exchange stores often keep only an Exchange address (type "EX", an X.500
// name), and address properties sometimes hold a whole display form
// ("Ann <ann@example.com>") or no address at all. An address is exported only
// when a plain one can be had; otherwise the name goes alone, with a note.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pst/export/message/exported_message.h"
#include "pst/reader/logical.h"

namespace pst {

// A stored text by property ID (of the message, or of a recipient row);
// absent when it is not stored, empty, or of another type.
using TextLookup = std::function<std::optional<std::string>(std::uint16_t prop_id)>;

// The candidate Internet address: the SMTP property as stored; else nothing
// for an Exchange address type ("EX" in any case); else the address when it
// holds an at sign; else nothing.
[[nodiscard]] std::optional<std::string> pick_smtp_address(const std::optional<std::string>& address_type,
                                                           const std::optional<std::string>& address,
                                                           const std::optional<std::string>& smtp);

// The address that remains of a candidate: trimmed, and plain or else taken
// from between its first angle brackets (note PST-W506 "exported as <...>");
// absent when neither is plain (note PST-W506 "with the name only"). `who`
// is "sender" or "recipient {name}".
[[nodiscard]] std::optional<std::string> export_address(const std::optional<std::string>& candidate,
                                                        std::string_view who, std::vector<ExportNote>& notes);

// Exactly one at sign, neither first nor last; no White_Space, no control
// character (U+0000..U+001F, U+007F..U+009F) and none of < > ( ) [ ] , ; : \ ".
// Everything else is allowed, letters outside ASCII included.
[[nodiscard]] bool is_plain_address(std::string_view text) noexcept;

// Fills `from` from the message's properties: the name of PidTagSenderName,
// else PidTagSentRepresentingName; the address of the sender's properties,
// else of the represented sender's. Adds PST-W506 and PST-W503 as they arise.
void export_sender(const TextLookup& text, ExportedMessage& message);

// Fills `reply_to` from PidTagReplyRecipientEntries: its one-off SMTP
// entries with a plain address. Where they give none, the names of
// PidTagReplyRecipientNames stand for addresses only when every one of
// them is a plain address; a list of names alone is no one to reply to.
void export_reply_to(std::span<const LogicalProperty> props, ExportedMessage& message);

// Appends one recipient row (PidTagRecipientType `type`; 2 cc, 3 bcc, any
// other to) to `to`, `cc` or `bcc`, with its PST-W506 and PST-W503 notes.
void export_recipient(std::int32_t type, const TextLookup& cell_text, ExportedMessage& message);

}  // namespace pst
