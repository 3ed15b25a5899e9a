/*
 * Lets the user pick a target for one attachment and writes its bytes there. Every way out of the
 * save step answers the call: a cancelled dialog and a finished write resolve it, a failed write
 * rejects it.
 */
#include "viewer/attachments.h"

#include "commands/app.h"
#include "commands/file_dialogs.h"
#include "commands/paths.h"
#include "commands/save_file.h"
#include "support/unicode.h"

namespace quellbox::viewer {

std::string suggested_attachment_name(std::string_view filename) {
  std::string cleaned = commands::clean_file_name(filename);
  // The trim is only a test: a name with other characters in it is returned just as the cleaning
  // left it.
  if (support::trim_white_space(cleaned).empty()) return "attachment";
  return cleaned;
}

void save_attachment(commands::CommandCall& call, AttachmentPick pick) {
  SaveFileDialog dialog;
  dialog.start_folder = call.app->desktop().folders.downloads();
  dialog.suggested_name = suggested_attachment_name(pick.filename);
  auto chosen = commands::ask_save_path(call, std::move(dialog));
  if (!chosen) return call.resolve(nullptr);
  if (auto saved = commands::save_file_whole(*chosen, pick.data); !saved) return call.reject(std::move(saved.error()));
  call.resolve(commands::path_text(chosen->native()));
}

}  // namespace quellbox::viewer
