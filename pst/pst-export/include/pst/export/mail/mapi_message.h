// A stored message as its logical nodes, for writing it as an Outlook
// message file: every property of the message, each recipient row, each
// attachment with its attached message, and the names of its named
// properties from the store's name-to-ID map. Nothing is interpreted, so
// every property comes across; only the subject loses the store's prefix
// mark (U+0001 and a length), which a message file does not carry.
#pragma once

#include <cstdint>

#include "pst/mail/message.h"
#include "pst/mail/name_map.h"
#include "pst/reader/message_error.h"
#include "pst/view/open_store.h"

namespace pst::mail {

// The store's name-to-ID map (node 0x61); empty when it has none or it
// cannot be read (named properties then go without their names).
[[nodiscard]] NameMap read_store_names(const OpenStore& store);

// NoMessage for a NID that is not a normal message; MessageUnreadable when
// the message node, its subnode map, its recipient table or an attachment
// cannot be read. Attached messages past `max_depth` levels, or that cannot
// be reached, are left out (their attachment stays, without the message).
[[nodiscard]] MessageResult<MailMessage> read_mapi_message(const OpenStore& store, std::uint32_t nid,
                                                           const NameMap& names, std::size_t max_depth = 8);

}  // namespace pst::mail
