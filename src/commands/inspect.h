// The command `inspect`: the integrity check of one file.
#pragma once

#include "commands/command_call.h"

namespace quellbox::commands {

void inspect(CommandCall& call);

}  // namespace quellbox::commands
