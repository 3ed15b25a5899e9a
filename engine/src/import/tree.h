// A message read from a mail file laid out as a PST stores it: its property
// context, the recipient table (subnode 0x692), the attachment table
// (0x671) and one attachment node each, an attached message as a message
// node below its attachment, an OLE object's compound file as a subnode of
// its attachment kept as bytes. Named properties get the store's IDs: each
// name is given one ID for the whole store, from 0x8000 up, and the map of
// them becomes the store's name-to-ID map.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pst/mail/message.h"
#include "pst/mail/name_map.h"
#include "pst/reader/logical.h"

namespace pst::engine {

class StoreNames {
 public:
  StoreNames();
  // The store's ID of `name`, given on first use; none when the store has
  // no room left (the IDs end at 0xFFFE).
  [[nodiscard]] std::optional<std::uint16_t> id_of(const mail::PropertyName& name);
  // The name-to-ID map's properties: its streams and hash buckets.
  [[nodiscard]] logical::Properties map_properties() const;

 private:
  mail::NameMap names_;                       // ID -> name
  std::map<std::string, std::uint16_t> ids_;  // a name's key -> ID
};

// `message` as a node tree for the PST writer; its named properties move to
// the store's IDs (a property whose name is unknown is left out). `names`
// may be null only for a message that uses no named property.
[[nodiscard]] LogicalTree message_tree(mail::MailMessage message, StoreNames* names);

// Whether `message` (its recipients, attachments and attached messages too)
// holds a property of ID 0x8000 and up.
[[nodiscard]] bool uses_named_properties(const mail::MailMessage& message);

}  // namespace pst::engine
