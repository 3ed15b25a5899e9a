// A message written as an Outlook message file (see msg_format.h): its
// properties, recipients and attachments as they are, attached messages as
// nested storages, and its named properties renumbered from 0x8000 with
// their names in __nameid_version1.0 (with the hash streams Outlook looks
// names up by). Built in memory through libgsf; one message's size.
#pragma once

#include <cstdint>
#include <vector>

#include "pst/mail/message.h"

namespace pst::mail {

[[nodiscard]] std::vector<std::uint8_t> write_msg(const MailMessage& message);

}  // namespace pst::mail
