// The steps of message export that need nothing but properties already
// read: the message's own fields (header, class check, sender, HTML, RTF)
// and one attachment. Reading the nodes is `export_message`'s part.
#pragma once

#include <vector>

#include "pst/export/message/exported_message.h"
#include "pst/reader/logical.h"

namespace pst {

// The message's fields in the order they are filled, with the notes of the
// class, the sender and an RTF-only body. The HTML bytes are moved out of
// `props`.
[[nodiscard]] ExportedMessage convert_message_properties(std::vector<LogicalProperty> props);

// One attachment node's properties: carried over when stored by value (or
// with no method), its data moved out of `props`; otherwise left out with a
// PST-W502 note.
void convert_attachment(std::vector<LogicalProperty> props, ExportedMessage& message);

}  // namespace pst
