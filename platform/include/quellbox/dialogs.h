// Native file dialogs (GtkFileChooserNative on the desktop). Every call is
// made on the main thread and answers through `done`, once, on the main
// thread; a task that needs the answer waits for it with `wait_on_main`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quellbox/unique_function.h"

namespace quellbox {

// One named filter: "Outlook data file" with {"pst", "ost"}. Extensions
// are given without their dot.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;

  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

// One chosen item as the dialog gives it: a local path, or an address when
// the item has no local path (a location a portal could not map).
struct ChosenItem {
  enum class Kind { path, address };
  Kind kind = Kind::path;
  std::string text;

  friend bool operator==(const ChosenItem&, const ChosenItem&) = default;
};

struct OpenFilesDialog {
  FileFilter filter;  // the only entry of the filter list
  bool multiple = false;
};

struct SaveFileDialog {
  // Where the dialog starts; an empty path leaves the choice to the dialog.
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> suggested_name;
  std::optional<FileFilter> filter;
};

// The chosen items in the dialog's order; empty when the user cancelled.
// A `done` destroyed without being called counts as cancelled.
using DialogDone = UniqueFunction<void(std::vector<ChosenItem>)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // No title and no owner window: the dialog's own defaults apply.
  virtual void open_files(const OpenFilesDialog& dialog, DialogDone done) = 0;
  // Always one folder at most.
  virtual void choose_folder(DialogDone done) = 0;
  virtual void save_file(const SaveFileDialog& dialog, DialogDone done) = 0;
};

}  // namespace quellbox
