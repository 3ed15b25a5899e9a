// The commands of the mail viewer.
#pragma once

#include "commands/command_call.h"

namespace quellbox::viewer {

// Replaces a store that is already open; no view_close is needed first.
void view_open(commands::CommandCall& call);
void view_close(commands::CommandCall& call);
void view_page(commands::CommandCall& call);
void view_search(commands::CommandCall& call);
void view_message(commands::CommandCall& call);
void view_attachment(commands::CommandCall& call);
// Takes the same index as view_attachment, but answers a path instead of the bytes.
void view_save_attachment(commands::CommandCall& call);
void view_frame(commands::CommandCall& call);

}  // namespace quellbox::viewer
