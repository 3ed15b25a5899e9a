// Message export: one stored message of the opened file in readable form.
//
// Reads the message node whole, its subnode map, its recipient table (subnode
// 0x692) and each attachment (subnodes of NID type 5, ascending), each once,
// and keeps nothing between calls. Only a node that cannot be read ends a
// conversion; every property-level problem takes its field's fallback, and
// what cannot be carried over becomes a note.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pst/export/message/exported_message.h"
#include "pst/reader/message_error.h"

namespace pst {

struct OpenStore;

// NoMessage for a NID that is not a normal message (type 4) in the node
// index; MessageUnreadable with the reader's text when the message node,
// its subnode map, its recipient table or an attachment cannot be read, and
// with PST-N018 when the attachments carried over add up to more than the
// store's max_node_data.
[[nodiscard]] MessageResult<ExportedMessage> export_message(const OpenStore& store, std::uint32_t nid);

// For writing mail files: attached messages (PidTagAttachMethod 5) are
// exported too, to `max_depth` levels, instead of being left out with
// PST-W502; one that cannot be read, or lies deeper, keeps that note. An
// OLE object (method 6) becomes an attachment of its bytes (the object's
// storage as the store holds it, application/octet-stream unless the
// attachment names a type); one whose data is missing keeps a PST-W502 note
// that says so.
struct MailExportOptions {
  std::size_t max_depth = 8;
};
[[nodiscard]] MessageResult<ExportedMessage> export_message(const OpenStore& store, std::uint32_t nid,
                                                            const MailExportOptions& options);

}  // namespace pst
