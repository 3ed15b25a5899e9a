#include "commands/inspect.h"

#include "commands/args.h"
#include "commands/shell_texts.h"

namespace quellbox::commands {

void inspect(CommandCall& call) {
  ArgReader args(call);
  auto path = args.string("path");
  auto password = args.optional_string("password");
  if (args.reject_if_failed(call)) return;
  call.reject(unbuilt_text(call.command, "The integrity check"));
}

}  // namespace quellbox::commands
