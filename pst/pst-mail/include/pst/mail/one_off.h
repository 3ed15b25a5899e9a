// Addresses kept as entry IDs, the way a message holds its Reply-To:
// PidTagReplyRecipientEntries is a FlatEntryList (a count, a size, then
// each entry ID after its own size, padded to four bytes), and an address
// that names no address book is a one-off entry ID, which carries the
// display name, the address type and the address itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pst::mail {

inline constexpr std::uint16_t kReplyRecipientEntries = 0x004F;  // PidTagReplyRecipientEntries, PtypBinary
inline constexpr std::uint16_t kReplyRecipientNames = 0x0050;    // PidTagReplyRecipientNames, PtypString

struct OneOffAddress {
  std::string name;
  std::string address_type;
  std::string address;

  friend bool operator==(const OneOffAddress&, const OneOffAddress&) = default;
};

// A FlatEntryList of one one-off entry ID an address, in order, its texts
// in Unicode and without rich text, as Outlook writes a Reply-To.
[[nodiscard]] std::vector<std::uint8_t> one_off_entry_list(std::span<const OneOffAddress> addresses);

// The entries of a FlatEntryList, in order: each one-off entry ID as its
// address, and none for any other entry (an address book's entry ID). The
// count and the sizes are trusted only as far as the bytes go: an entry
// that runs past them ends the list, and a string without its terminator
// ends with the entry.
[[nodiscard]] std::vector<std::optional<OneOffAddress>> read_entry_list(std::span<const std::uint8_t> list);

// The addresses of a FlatEntryList that a mail file can carry: the one-off
// entries of type SMTP (in any case) with an address, in order.
[[nodiscard]] std::vector<OneOffAddress> smtp_entries(std::span<const std::uint8_t> list);

}  // namespace pst::mail
