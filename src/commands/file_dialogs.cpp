/*
 * Shows the native file and folder dialogs on the main thread while the calling task waits, then
 * turns what was chosen into file-system paths. Both commands go through `ask`, which carries a
 * callback over and brings the chosen items back. Paths stay as the system names them until an
 * answer is built; only then do they become page text.
 */
#include "commands/file_dialogs.h"

#include "commands/app.h"
#include "commands/args.h"
#include "commands/paths.h"
#include "quellbox/file_uri.h"
#include "quellbox/wait_on_main.h"

namespace quellbox::commands {
namespace {

using Items = std::vector<ChosenItem>;

std::optional<std::string> local_path(const ChosenItem& item) {
  if (auto path = chosen_path(item)) return path_text(path->native());
  return std::nullopt;
}

// The app pointer is used unchecked: the dispatcher rejects a task command that has no app before
// its handler runs.
template <class Show>
Items ask(CommandCall& call, Show show) {
  Desktop& desktop = call.app->desktop();
  return wait_on_main<Items>(
      desktop.main,
      [&dialogs = desktop.dialogs, show = std::move(show)](UniqueFunction<void(Items)> done) mutable {
        show(dialogs, DialogDone(std::move(done)));
      },
      Items{});
}

}  // namespace

// An item of kind `path` is never parsed as an address, so a file really named "file:x" keeps its
// name.
std::optional<std::filesystem::path> chosen_path(const ChosenItem& item) {
  if (item.kind == ChosenItem::Kind::path) return std::filesystem::path(item.text);
  return path_of_file_uri(item.text);
}

std::optional<std::filesystem::path> ask_save_path(CommandCall& call, SaveFileDialog dialog) {
  Items items = ask(call, [dialog = std::move(dialog)](Dialogs& dialogs, DialogDone done) {
    dialogs.save_file(dialog, std::move(done));
  });
  if (items.empty()) return std::nullopt;
  return chosen_path(items.front());
}

// Any other value, unknown ones included, gets all six extensions rather than an error.
FileFilter pick_filter(std::string_view what) {
  if (what == "pst") return {"Outlook data file", {"pst"}};
  if (what == "ost") return {"Outlook offline file", {"ost"}};
  if (what == "pstost") return {"Outlook data file", {"pst", "ost"}};
  if (what == "mailfiles") return {"Mail files", {"eml", "msg", "mbox", "mbx"}};
  return {"Mail files", {"pst", "ost", "eml", "msg", "mbox", "mbx"}};
}

FileFilter save_filter(std::string_view what) {
  if (what == "zip") return {"ZIP archive", {"zip"}};
  return {"Outlook data file", {"pst"}};
}

void pick(CommandCall& call) {
  ArgReader args(call);
  auto what = args.string("what");
  auto multiple = args.boolean("multiple");
  if (args.reject_if_failed(call)) return;

  bool folder = what == "folder";
  Items items;
  if (folder) {
    items = ask(call, [](Dialogs& dialogs, DialogDone done) { dialogs.choose_folder(std::move(done)); });
  } else {
    OpenFilesDialog dialog{pick_filter(what), multiple};
    items = ask(call, [dialog](Dialogs& dialogs, DialogDone done) { dialogs.open_files(dialog, std::move(done)); });
  }
  // The folder chooser and the single-file dialog give one item at most.
  if ((folder || !multiple) && items.size() > 1) items.resize(1);

  Answer paths = Answer::array();
  // An item that is no local path is left out, so three chosen items may give two paths; no items
  // give an empty array, not null.
  for (const auto& item : items) {
    if (auto path = local_path(item)) paths.push_back(std::move(*path));
  }
  call.resolve(std::move(paths));
}

void save_as(CommandCall& call) {
  ArgReader args(call);
  auto path = args.string("path");
  auto what = args.string("what");
  if (args.reject_if_failed(call)) return;

  SaveFileDialog dialog;
  dialog.filter = save_filter(what);
  // The given path is only a proposal: its folder and name prefill the dialog, and a part it lacks
  // leaves that field unset.
  if (auto folder = parent(path)) dialog.start_folder = std::filesystem::path(std::string(*folder));
  if (auto name = file_name(path)) dialog.suggested_name = std::string(*name);
  if (auto chosen = ask_save_path(call, std::move(dialog))) {
    call.resolve(path_text(chosen->native()));
  } else {
    call.resolve(nullptr);
  }
}

}  // namespace quellbox::commands
