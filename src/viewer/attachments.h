// Saving an attachment: the second half of `view_save_attachment`, which
// runs in the command's task once the attachment's bytes are in memory and
// `Open` is released, so the viewer stays usable while the dialog is open.
#pragma once

#include <string>
#include <string_view>

#include "commands/command_call.h"
#include "viewer/message.h"

namespace quellbox::viewer {

// The cleaned file name, or "attachment" when nothing but white space is left.
[[nodiscard]] std::string suggested_attachment_name(std::string_view filename);

// Asks for the target in the save dialog (starting in Downloads, no filter)
// and writes the bytes there; answers the path, null when cancelled, or
// "Could not save: {}".
void save_attachment(commands::CommandCall& call, AttachmentPick pick);

}  // namespace quellbox::viewer
