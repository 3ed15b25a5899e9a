#include "commands/file_dialogs.h"

#include "commands/app.h"
#include "commands/args.h"
#include "commands/paths.h"
#include "quellbox/file_uri.h"
#include "quellbox/wait_on_main.h"

namespace quellbox::commands {
namespace {

using Items = std::vector<ChosenItem>;

// A local path stays, a file:// address becomes its path, anything else
// cannot be used.
std::optional<std::string> local_path(const ChosenItem& item) {
  if (item.kind == ChosenItem::Kind::path) return path_text(item.text);
  if (auto path = path_of_file_uri(item.text)) return path_text(path->native());
  return std::nullopt;
}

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
  if (auto folder = parent(path)) dialog.start_folder = std::filesystem::path(std::string(*folder));
  if (auto name = file_name(path)) dialog.suggested_name = std::string(*name);
  Items items = ask(call, [dialog](Dialogs& dialogs, DialogDone done) { dialogs.save_file(dialog, std::move(done)); });

  std::optional<std::string> chosen = items.empty() ? std::nullopt : local_path(items.front());
  if (chosen) {
    call.resolve(std::move(*chosen));
  } else {
    call.resolve(nullptr);
  }
}

}  // namespace quellbox::commands
