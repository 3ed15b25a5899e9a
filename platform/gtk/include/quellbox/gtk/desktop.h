// The desktop as GTK, GIO and WebKitGTK give it. Everything here is made
// once at start-up and lives until the process ends; the window and its web
// view are attached when the shell has made them.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quellbox/desktop.h"

namespace quellbox::gtk {

// Idle sources on the default main context, at one priority, so work runs in
// the order it was posted.
class GtkMainThread final : public MainThread {
 public:
  GtkMainThread();  // the constructing thread is the main thread
  void post(Task work) override;
  [[nodiscard]] bool is_main_thread() const override;

 private:
  std::thread::id main_;
};

// GtkFileChooserNative: the portal's dialog inside a sandbox, GTK's own
// elsewhere. Transient for the main window once it is attached (so it opens
// above it, not behind), without a title of its own.
class NativeDialogs final : public Dialogs {
 public:
  void attach(GtkWindow* parent) { parent_ = parent; }
  void open_files(const OpenFilesDialog& dialog, DialogDone done) override;
  void choose_folder(DialogDone done) override;
  void save_file(const SaveFileDialog& dialog, DialogDone done) override;

 private:
  GtkWindow* parent_ = nullptr;
};

// GIO's default handlers for file:// and https:// addresses, and the
// freedesktop FileManager1 interface for a reveal.
class GioOpener final : public Opener {
 public:
  Outcome<> open_file(const std::string& file_uri) override;
  Outcome<> open_address(const std::string& address) override;
  Outcome<> reveal(const std::filesystem::path& absolute_path) override;
};

// libnotify. A notification that cannot be shown (no daemon, no session bus)
// is dropped: the failure is answered, never shown.
class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  Outcome<> notify(const std::string& title, const std::string& body) override;
  [[nodiscard]] MainWindow main_window() const override { return state_.load(); }

  // Follows the window "main": focused or not, and absent once destroyed.
  void attach(GtkWindow* window);

 private:
  std::string app_name_;
  std::mutex mutex_;  // libnotify's set-up and calls, from whichever thread notifies
  bool initialised_ = false;
  std::atomic<MainWindow> state_{MainWindow::absent};
};

// The XDG user directories as GLib reads them (user-dirs.dirs), taken once
// on the main thread, and the application's XDG data folder.
class XdgFolders final : public KnownFolders {
 public:
  explicit XdgFolders(std::string app_id);
  [[nodiscard]] std::optional<std::filesystem::path> downloads() const override { return downloads_; }
  [[nodiscard]] std::optional<std::filesystem::path> documents() const override { return documents_; }
  [[nodiscard]] std::optional<std::filesystem::path> app_data() const override { return app_data_; }

 private:
  std::optional<std::filesystem::path> downloads_, documents_, app_data_;
};

// Events as calls into every web view's page, always posted to the main
// loop, so an emitter holding a lock never waits for the main thread. The
// arguments travel as a GVariant: no JSON is spliced into script source.
class WebViewEvents final : public EventSink {
 public:
  explicit WebViewEvents(MainThread& main) : main_(main) {}
  Outcome<> emit(std::string_view event, const nlohmann::ordered_json& payload) override;

  // To one web view only (drags belong to the view they happen over).
  void emit_to(WebKitWebView* view, std::string_view event, const nlohmann::ordered_json& payload);

  void add_view(WebKitWebView* view);  // main thread; removed when destroyed

 private:
  static void call_page(WebKitWebView* view, const std::string& event, const std::string& json);
  MainThread& main_;
  std::vector<WebKitWebView*> views_;  // main thread only
  std::atomic<std::size_t> count_{0};
};

// The whole desktop, with the task runtime.
class GtkDesktop {
 public:
  explicit GtkDesktop(std::string app_id, std::string app_name);
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  [[nodiscard]] Desktop desktop();
  // The window "main" and its web view, once made (main thread).
  void attach(GtkWindow* window, WebKitWebView* view);

  GtkMainThread main;
  NativeDialogs dialogs;
  GioOpener opener;
  DesktopNotifier notifier;
  XdgFolders folders;
  WebViewEvents events;
  ThreadPoolRuntime tasks;
};

}  // namespace quellbox::gtk
