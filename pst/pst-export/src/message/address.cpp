/*
 * Works out the From, Reply-To, To, Cc and Bcc mailboxes of an exported message from its stored
 * properties. For the sender and recipients, pick_smtp_address first chooses a candidate from an
 * address type, an address and an SMTP property; export_address then trims it, tests it with
 * is_plain_address and records a note if it was unwrapped or dropped. Reply-to entries are tested
 * directly, without notes. Mailboxes and notes are both added to the caller's message.
 */
#include "pst/export/message/address.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "pst/format/messaging/tags.h"
#include "pst/format/text.h"
#include "pst/format/utf.h"
#include "pst/mail/one_off.h"
#include "pst/reader/properties.h"
#include "support/ascii.h"
#include "support/unicode.h"

namespace pst {
namespace {

using support::ascii_iequal;
using support::is_white_space;
using support::trim_white_space;

constexpr std::int32_t kRecipientCc = 2;
constexpr std::int32_t kRecipientBcc = 3;

bool is_exchange_type(std::string_view type) noexcept {
  return type.size() == 2 && (type[0] == 'E' || type[0] == 'e') && (type[1] == 'X' || type[1] == 'x');
}

bool is_control(UChar32 c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The range test must come before the cast to char: U+013C would otherwise be cut to 0x3C and
// taken for '<'.
bool is_address_special(UChar32 c) noexcept {
  constexpr std::string_view kSpecials = "<>()[],;:\\\"";
  return c < 0x80 && kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> address_of(const TextLookup& text, std::uint16_t type, std::uint16_t address,
                                      std::uint16_t smtp) {
  return pick_smtp_address(text(type), text(address), text(smtp));
}

}  // namespace

std::optional<std::string> pick_smtp_address(const std::optional<std::string>& address_type,
                                             const std::optional<std::string>& address,
                                             const std::optional<std::string>& smtp) {
  if (smtp) return smtp;
  // An EX address names a directory object, not an internet mailbox, so it is refused even if it
  // holds an '@'. A missing type is let through to the '@' test below.
  if (address_type && is_exchange_type(*address_type)) return std::nullopt;
  if (address && address->find('@') != std::string::npos) return address;
  return std::nullopt;
}

// A missing candidate gives no note here; one that is present but unusable does.
std::optional<std::string> export_address(const std::optional<std::string>& candidate, std::string_view who,
                                          std::vector<ExportNote>& notes) {
  if (!candidate) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*candidate);
  if (is_plain_address(trimmed)) return std::string(trimmed);
  const std::size_t open = trimmed.find('<');
  if (open != std::string_view::npos) {
    const std::size_t close = trimmed.find('>', open + 1);
    if (close != std::string_view::npos) {
      // For "X <a@b>", open is 2 and close is 6, so the three characters from 3 on, "a@b", are
      // tested.
      const std::string_view inner = trim_white_space(trimmed.substr(open + 1, close - open - 1));
      if (is_plain_address(inner)) {
        notes.push_back(note::address_unwrapped(who, inner));
        return std::string(inner);
      }
    }
  }
  notes.push_back(note::address_dropped(who));
  return std::nullopt;
}

// Requires exactly one '@' with something on both sides; empty text fails because it has none.
// Non-ASCII characters are allowed if they are well formed.
bool is_plain_address(std::string_view text) noexcept {
  std::size_t at_signs = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const Utf8Char ch = next_utf8(text.substr(i));
    i += ch.length;
    const auto c = static_cast<UChar32>(ch.code_point);
    // Our texts are decoded with U+FFFD for bad bytes; a raw malformed
    // sequence cannot be vouched for as part of an address.
    if (!ch.well_formed || is_control(c) || is_white_space(static_cast<char32_t>(c)) || is_address_special(c))
      return false;
    if (c == '@') {
      // start is where the '@' begins and i is just past it, so the first two tests catch an '@'
      // at either end.
      if (start == 0 || i == text.size() || ++at_signs > 1) return false;
    }
  }
  return at_signs == 1;
}

void export_sender(const TextLookup& text, ExportedMessage& message) {
  std::optional<std::string> name = text(tag::kSenderName);
  if (!name) name = text(tag::kSentRepresentingName);
  std::optional<std::string> candidate =
      address_of(text, tag::kSenderAddressType, tag::kSenderEmailAddress, tag::kSenderSmtpAddress);
  // The second set of properties is consulted only if the first yields no candidate, which is
  // decided before export_address checks it.
  if (!candidate) {
    candidate = address_of(text, tag::kSentRepresentingAddressType, tag::kSentRepresentingEmailAddress,
                           tag::kSentRepresentingSmtpAddress);
  }
  std::optional<std::string> email = export_address(candidate, "sender", message.notes);
  // Either half is enough for a From: an address alone gets an empty name, and a name alone is
  // kept with a note.
  if (!name && !email) return;
  if (!email) message.notes.push_back(note::sender_without_address());
  message.from = MailAddress{std::move(name).value_or(""), std::move(email)};
}

void export_reply_to(std::span<const LogicalProperty> props, ExportedMessage& message) {
  if (const auto entries = find_binary_property(props, mail::kReplyRecipientEntries)) {
    for (const mail::OneOffAddress& entry : mail::smtp_entries(*entries)) {
      const std::string_view address = trim_white_space(entry.address);
      if (!is_plain_address(address)) continue;
      const std::string_view name = trim_white_space(entry.name);
      // A mailbox without a name is kept under its address.
      message.reply_to.push_back(
          MailAddress{ascii_iequal(name, address) ? std::string() : std::string(name), std::string(address)});
    }
  }
  // The names property is only a fallback for when no entry above gave a usable address.
  if (!message.reply_to.empty()) return;
  const auto names = read_string_property(props, mail::kReplyRecipientNames, message.string8_codepage);
  if (!names) return;
  std::vector<MailAddress> addresses;
  for (std::size_t at = 0; at <= names->size();) {
    // Without a further ';' find gives npos, which min turns into the size. For "a@b;c@d" the
    // pieces end at 3 and 7; at then becomes 8, past the size, and the loop stops.
    const std::size_t end = std::min(names->find(';', at), names->size());
    const std::string_view piece = trim_white_space(std::string_view(*names).substr(at, end - at));
    at = end + 1;
    if (piece.empty()) continue;
    // One piece that is not an address discards the whole list, including those already collected,
    // since reply_to is filled only after the loop.
    if (!is_plain_address(piece)) return;
    addresses.push_back(MailAddress{"", std::string(piece)});
  }
  message.reply_to = std::move(addresses);
}

void export_recipient(std::int32_t type, const TextLookup& cell_text, ExportedMessage& message) {
  std::string name = cell_text(tag::kDisplayName).value_or("");
  const std::string who = text::cat("recipient ", name);
  std::optional<std::string> email = export_address(
      address_of(cell_text, tag::kAddressType, tag::kEmailAddress, tag::kSmtpAddress), who, message.notes);
  if (!email) message.notes.push_back(note::recipient_without_address(name));
  // Any type other than Cc or Bcc lands in To, so no recipient is lost, even one without an
  // address.
  std::vector<MailAddress>& list = type == kRecipientCc ? message.cc : type == kRecipientBcc ? message.bcc : message.to;
  list.push_back(MailAddress{std::move(name), std::move(email)});
}

}  // namespace pst
