// An Outlook message file read into the properties a PST stores: every
// property of the message, its recipients and attachments as it stands
// (fixed-size values in their PST widths, strings without their
// terminator, multi-valued values in the PST's packed form), attached
// messages as embedded messages, OLE objects (attachment method 6) as the
// compound file of their storage, and the names of named properties.
//
// A compound file that libgsf cannot open, or without a property stream at
// its root, is PST-E007. A damaged part inside (a missing value stream, a
// short property stream, an unreadable child storage) is left out.
// Attached messages deeper than `kMaxMsgDepth` are left out, so storages
// that nest without end cost no more than that; so are an OLE object's
// storages below that depth, and its streams past the bytes the file can
// hold, which a note on the message names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "pst/mail/message.h"

namespace pst::mail {

inline constexpr std::size_t kMaxMsgDepth = 16;

[[nodiscard]] tl::expected<MailMessage, MailError> read_msg(std::span<const std::uint8_t> bytes);

}  // namespace pst::mail
