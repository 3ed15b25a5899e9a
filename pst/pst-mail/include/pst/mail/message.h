// A message read from a mail file (EML, one message of an MBOX, MSG) in the
// form a PST stores it: the message's own properties, one property set per
// recipient row, one per attachment, and an attached message as a message of
// the same form. Named properties (IDs 0x8000 and up) keep the local ID they
// had in their source, with the name it stood for, so that whoever writes
// them gives them IDs of its own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pst/format/messaging/properties.h"
#include "pst/reader/logical.h"

namespace pst::mail {

// A named property's name: its property set and either a number or a string.
struct PropertyName {
  std::array<std::uint8_t, 16> guid{};
  std::optional<std::uint32_t> lid;  // a numeric name; else `name`
  std::string name;                  // UTF-8

  friend bool operator==(const PropertyName&, const PropertyName&) = default;
};

struct MailMessage;

// What a reader could not carry of a message it read: the message is kept
// with what could be read, and the note says what is left out.
struct MailNote {
  std::string message;
};

// The note for a message whose texts held `nuls` NUL characters, each kept
// as U+FFFD: a text of the store ends at its first NUL.
[[nodiscard]] MailNote nuls_kept_note(std::size_t nuls);

struct MailAttachment {
  logical::Properties properties;
  // An attached message (PidTagAttachMethod 5): its one element. A vector so
  // that the type may hold itself.
  std::vector<MailMessage> embedded;
  // An OLE object (method 6): its storage's bytes as a store holds it (a
  // compound file), which a message file keeps as a storage of its own.
  std::vector<std::uint8_t> object;
};

struct MailMessage {
  logical::Properties properties;
  std::vector<logical::Properties> recipients;  // in recipient order
  std::vector<MailAttachment> attachments;      // in attachment order
  std::map<std::uint16_t, PropertyName> names;  // local ID >= 0x8000 -> its name; an attached message's too
  std::vector<MailNote> notes;                  // an attached message's go to the message it is in
};

// A note on something of the source that was read as well as it could be.
// Why a mail file cannot be read at all: "PST-E007" (not a mail file, or
// nothing of a message in it) with the reason.
struct MailError {
  std::string code;
  std::string message;
  [[nodiscard]] std::string to_string() const { return code + ": " + message; }
};

// Builders and readers of property values as a PST keeps them: integers
// little-endian, booleans one byte, strings as PtypString in UTF-16LE.
class PropertyBag {
 public:
  explicit PropertyBag(logical::Properties& props) : props_(props) {}
  // Replaces the property of the same ID, keeping the list in ascending ID order.
  PropertyBag& set(std::uint16_t id, std::uint16_t type, std::vector<std::uint8_t> value);
  PropertyBag& text(std::uint16_t id, std::string_view utf8);
  PropertyBag& i32(std::uint16_t id, std::int32_t value);
  PropertyBag& boolean(std::uint16_t id, bool value);
  PropertyBag& time(std::uint16_t id, std::uint64_t filetime);
  PropertyBag& binary(std::uint16_t id, std::span<const std::uint8_t> bytes);

 private:
  logical::Properties& props_;
};

[[nodiscard]] const LogicalProperty* find(const logical::Properties& props, std::uint16_t id);
// A string of either type as UTF-8; none when absent or of another type.
[[nodiscard]] std::optional<std::string> text_of(const logical::Properties& props, std::uint16_t id);
[[nodiscard]] std::optional<std::int32_t> i32_of(const logical::Properties& props, std::uint16_t id);
[[nodiscard]] std::optional<std::uint64_t> time_of(const logical::Properties& props, std::uint16_t id);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> binary_of(const logical::Properties& props, std::uint16_t id);

// UTF-8 (U+FFFD for ill-formed input) as UTF-16LE without a terminator.
[[nodiscard]] std::vector<std::uint8_t> utf16le(std::string_view utf8);

// FILETIME from Unix seconds; none before 1601.
[[nodiscard]] std::optional<std::uint64_t> filetime_from_unix(std::int64_t seconds);

}  // namespace pst::mail
