/*
 * Shows native file choosers and hands the user's choice to a callback. Each public method
 * configures a chooser and gives it to `show`, which returns without waiting. The answer comes
 * later from the main loop in `on_response`, which reads the choice, then releases both the
 * chooser and the callback.
 */
#include <memory>

#include "quellbox/gtk/desktop.h"
#include "quellbox/gtk/gobject.h"

namespace quellbox::gtk {
namespace {

// "*.pst" matches only lower case in GTK 3; files from Windows disks are
// often "NAME.PST", so every letter is a bracket of both cases.
std::string pattern_for(const std::string& extension) {
  // "pst" becomes "*.[pP][sS][tT]" and "7z" becomes "*.7[zZ]".
  std::string pattern = "*.";
  for (const char c : extension) {
    const auto byte = static_cast<unsigned char>(c);
    // ASCII letters only, so the bytes of a multi-byte UTF-8 character are copied unchanged.
    if (g_ascii_isalpha(static_cast<gchar>(byte))) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void add_filter(GtkFileChooser* chooser, const FileFilter& filter) {
  GtkFileFilter* gtk_filter = gtk_file_filter_new();
  gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
  for (const std::string& extension : filter.extensions) {
    gtk_file_filter_add_pattern(gtk_filter, pattern_for(extension).c_str());
  }
  gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
}

std::vector<ChosenItem> chosen_items(GtkFileChooser* chooser) {
  std::vector<ChosenItem> items;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* node = files; node != nullptr; node = node->next) {
    auto* file = static_cast<GFile*>(node->data);
    // A file with no local path, such as one on a remote mount, is passed on as its URI instead.
    if (GCharPtr path{g_file_get_path(file)}) {
      items.push_back({ChosenItem::Kind::path, path.get()});
    } else if (GCharPtr uri{g_file_get_uri(file)}) {
      items.push_back({ChosenItem::Kind::address, uri.get()});
    }
  }
  // The caller owns both the list and the reference on each file in it.
  g_slist_free_full(files, g_object_unref);
  return items;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the callback that `show` put on the heap, so it is freed on return.
  std::unique_ptr<DialogDone> done(static_cast<DialogDone*>(data));
  // Stays empty on cancel or close, so `done` is called for those too.
  std::vector<ChosenItem> items;
  if (response == GTK_RESPONSE_ACCEPT) items = chosen_items(GTK_FILE_CHOOSER(dialog));
  gtk_native_dialog_destroy(dialog);
  // Destroying the dialog only hides it and breaks its ties; the reference from `make` still has
  // to be dropped.
  g_object_unref(dialog);
  (*done)(std::move(items));
}

GtkFileChooserNative* make(GtkWindow* parent, GtkFileChooserAction action) {
  return gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
}

// Above the main window and centred on it, but not modal: the page goes on
// while a dialog is open, as it does with the system dialogs elsewhere.
void show(GtkFileChooserNative* native, DialogDone done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), FALSE);
  // Signal data is a bare pointer, so the callback moves to the heap to outlive this call.
  g_signal_connect(native, "response", G_CALLBACK(on_response), new DialogDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void NativeDialogs::open_files(const OpenFilesDialog& dialog, DialogDone done) {
  GtkFileChooserNative* native = make(parent_, GTK_FILE_CHOOSER_ACTION_OPEN);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, dialog.multiple);
  // GTK offers only local files by default; this lets through those that `chosen_items` reports as
  // addresses.
  gtk_file_chooser_set_local_only(chooser, FALSE);
  add_filter(chooser, dialog.filter);
  show(native, std::move(done));
}

void NativeDialogs::choose_folder(DialogDone done) {
  GtkFileChooserNative* native = make(parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), FALSE);
  show(native, std::move(done));
}

void NativeDialogs::save_file(const SaveFileDialog& dialog, DialogDone done) {
  GtkFileChooserNative* native = make(parent_, GTK_FILE_CHOOSER_ACTION_SAVE);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (dialog.start_folder && !dialog.start_folder->empty()) {
    gtk_file_chooser_set_current_folder(chooser, dialog.start_folder->c_str());
  }
  if (dialog.suggested_name) gtk_file_chooser_set_current_name(chooser, dialog.suggested_name->c_str());
  if (dialog.filter) add_filter(chooser, *dialog.filter);
  show(native, std::move(done));
}

}  // namespace quellbox::gtk
