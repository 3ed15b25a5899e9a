// The web-view shell on GTK 3 and WebKitGTK 4.1: one window "main" with one
// web view showing the embedded page at app://localhost, the command
// channel at ipc://localhost, the application's own schemes (the message
// frame's), the page API script and the drags of files.
//
// Start-up hands the shell what it needs in a fixed order through
// `Builder`; `build` makes the web context, and `run` makes the window, runs
// the set-up step and then the event loop, which ends the process when the
// window is closed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/app.h"
#include "commands/command_call.h"
#include "main/context.h"
#include "main/drop_tracker.h"
#include "main/scheme.h"
#include "quellbox/gtk/desktop.h"
#include "quellbox/outcome.h"

namespace quellbox::shell {

using CommandHandler = void (*)(commands::CommandCall call);
using SetupStep = Outcome<> (*)(commands::App& app);

struct CustomScheme {
  std::string name;
  SchemeHandler handler;
};

class Shell;

class Builder {
 public:
  // The desktop's facilities (dialogs, opener, notifications, folders,
  // events, the main-thread hop and the task runtime) and the key of this
  // run: 16 random bytes as 20 characters of Z85.
  [[nodiscard]] static Outcome<Builder> make_default();

  [[nodiscard]] commands::App& app() { return *app_; }
  Builder& register_scheme(std::string name, SchemeHandler handler);
  Builder& command_handler(CommandHandler handler);
  Builder& setup(SetupStep step);

  // Initialises GTK and makes the web context with its schemes; fails when
  // there is no display to show a window on.
  [[nodiscard]] Outcome<std::unique_ptr<Shell>> build(AppContext context) &&;

 private:
  Builder() = default;
  std::string run_key_;
  std::unique_ptr<gtk::GtkDesktop> desktop_;
  std::unique_ptr<commands::App> app_;
  std::vector<CustomScheme> schemes_;
  CommandHandler command_handler_ = nullptr;
  SetupStep setup_ = nullptr;
};

class Shell {
 public:
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Never returns: the process ends with the event loop's exit code, and no
  // code of the application runs at exit.
  [[noreturn]] void run();

 private:
  friend class Builder;
  Shell() = default;

  [[nodiscard]] Outcome<> make_web_context();
  [[nodiscard]] Outcome<> make_main_window();
  [[nodiscard]] WebKitWebView* make_web_view();

  // Scheme handlers (schemes.cpp).
  void answer_page(WebKitURISchemeRequest* request);
  void answer_command(WebKitURISchemeRequest* request);
  void answer_custom(const CustomScheme& scheme, WebKitURISchemeRequest* request);

  // Drags of files onto `target`, the box around the web view (drop.cpp).
  void follow_drops(GtkWidget* target);
  void send_drop(const DropTracker::Event& event);

  std::string run_key_;
  AppContext context_;
  std::unique_ptr<gtk::GtkDesktop> desktop_;
  std::unique_ptr<commands::App> app_;
  std::vector<CustomScheme> schemes_;
  CommandHandler command_handler_ = nullptr;
  SetupStep setup_ = nullptr;
  bool automation_ = false;  // a WebDriver session may drive the window

  WebKitWebContext* web_context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // One drag at a time: GTK reports "leave" just before "drop", so a leave
  // is sent only when no drop follows it.
  DropTracker drop_;
};

}  // namespace quellbox::shell
