#include "window/shell.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include "commands/data_dir.h"
#include "commands/settings.h"
#include "main/graphics.h"
#include "main/ipc.h"
#include "main/page_api.h"
#include "main/run_key.h"
#include "quellbox/gtk/gobject.h"

namespace quellbox::shell {
namespace {

using gtk::GObjectPtr;

// WebDriver (WebKitWebDriver) starts the program with this variable set;
// only then may the web context be driven, and only then is the page's
// policy-violation record kept.
bool driven_by_webdriver() {
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  return server != nullptr && server[0] != '\0';
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && navigation_allowed(uri)) return FALSE;  // WebKit's default: use
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    default: return FALSE;
  }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// A web process that dies takes the page with it and leaves the window
// blank; the page is loaded again (jobs and settings live on this side) at
// the address it had, whose fragment says where the reader was, with
// "after=crash" so that the page says what happened. One that dies again
// and again is left dead, so that a page that always brings it down is not
// reloaded in a loop.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const bool crashed = reason == WEBKIT_WEB_PROCESS_CRASHED;
  if (!crashed && reason != WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) return;  // ended on purpose
  constexpr int kReloads = 3;
  constexpr auto kWithin = std::chrono::minutes(1);
  static std::deque<std::chrono::steady_clock::time_point> reloads;
  const auto now = std::chrono::steady_clock::now();
  while (!reloads.empty() && now - reloads.front() > kWithin) reloads.pop_front();
  const char* why = crashed ? "crashed" : "went over its memory limit";
  if (reloads.size() >= kReloads) {
    std::fprintf(stderr, "Quellbox: the page's web process %s again; the page is not loaded again.\n", why);
    return;
  }
  reloads.push_back(now);
  std::fprintf(stderr, "Quellbox: the page's web process %s; loading the page again.\n", why);
  const gchar* uri = webkit_web_view_get_uri(view);
  const std::string again = address_after_crash(uri != nullptr ? uri : "");
  if (again.empty())
    webkit_web_view_reload(view);
  else
    webkit_web_view_load_uri(view, again.c_str());
}

// The icon PNGs we draw ourselves, decoded here; one that does not decode
// is left out, and no icon at all is no failure.
void set_window_icons(GtkWindow* window, const std::vector<std::span<const std::uint8_t>>& images) {
  GList* icons = nullptr;
  for (const auto& png : images) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) continue;
    const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (pixbuf != nullptr) icons = g_list_append(icons, g_object_ref(pixbuf));
  }
  if (icons != nullptr) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

WebKitWebsiteDataManager* data_manager(commands::App& app) {
  // Local storage lasts between runs, kept under the data directory; with
  // none (QUELLBOX_DATA_DIR set but empty, no HOME) nothing is kept.
  const std::optional<std::filesystem::path> data = commands::data_dir(app);
  if (!data) return webkit_website_data_manager_new_ephemeral();
  std::error_code ignored;
  const std::filesystem::path root = std::filesystem::absolute(*data, ignored) / "webview";
  return webkit_website_data_manager_new("base-data-directory", (root / "data").c_str(), "base-cache-directory",
                                         (root / "cache").c_str(), nullptr);
}

}  // namespace

Outcome<Builder> Builder::make_default() {
  std::optional<std::string> key = draw_run_key();
  if (!key) return tl::unexpected(std::string("the system gave no random bytes for the key of this run"));
  Builder builder;
  builder.run_key_ = std::move(*key);
  builder.desktop_ = std::make_unique<gtk::GtkDesktop>(std::string(kAppIdentifier), "Quellbox");
  builder.app_ = std::make_unique<commands::App>(builder.desktop_->desktop());
  return builder;
}

Builder& Builder::register_scheme(std::string name, SchemeHandler handler) {
  schemes_.push_back({std::move(name), handler});
  return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
  command_handler_ = handler;
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  setup_ = step;
  return *this;
}

Outcome<std::unique_ptr<Shell>> Builder::build(AppContext context) && {
  if (!gtk_init_check(nullptr, nullptr)) {
    return tl::unexpected(std::string("GTK could not open a display (is DISPLAY or WAYLAND_DISPLAY set?)"));
  }
  std::unique_ptr<Shell> shell(new Shell());
  shell->run_key_ = std::move(run_key_);
  shell->context_ = std::move(context);
  shell->desktop_ = std::move(desktop_);
  shell->app_ = std::move(app_);
  shell->schemes_ = std::move(schemes_);
  shell->command_handler_ = command_handler_;
  shell->setup_ = setup_;
  shell->automation_ = driven_by_webdriver();
  if (auto made = shell->make_web_context(); !made) return tl::unexpected(made.error());
  return shell;
}

Outcome<> Shell::make_web_context() {
  GObjectPtr<WebKitWebsiteDataManager> manager(data_manager(*app_));
  web_context_ = webkit_web_context_new_with_website_data_manager(manager.get());
  if (web_context_ == nullptr) return tl::unexpected(std::string("WebKit could not make a web context"));
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const auto page = [](WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Shell*>(self)->answer_page(request);
  };
  const auto command = [](WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Shell*>(self)->answer_command(request);
  };
  webkit_web_context_register_uri_scheme(web_context_, std::string(kPageScheme).c_str(), +page, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kIpcScheme).c_str(), +command, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kIpcScheme).c_str());

  struct Registered {
    Shell* shell;
    const CustomScheme* scheme;
  };
  for (const CustomScheme& scheme : schemes_) {
    const auto custom = [](WebKitURISchemeRequest* request, gpointer data) {
      auto* registered = static_cast<Registered*>(data);
      registered->shell->answer_custom(*registered->scheme, request);
    };
    webkit_web_context_register_uri_scheme(web_context_, scheme.name.c_str(), +custom, new Registered{this, &scheme},
                                           [](gpointer data) { delete static_cast<Registered*>(data); });
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
  }

  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    const auto started = [](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
      WebKitApplicationInfo* info = webkit_application_info_new();
      webkit_application_info_set_name(info, "Quellbox");
      webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionPatch);
      webkit_automation_session_set_application_info(session, info);
      webkit_application_info_unref(info);
      // The session drives the one web view there is.
      const auto create = [](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
        return static_cast<Shell*>(data)->view_;
      };
      g_signal_connect(session, "create-web-view", G_CALLBACK(+create), self);
    };
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(+started), this);
  }
  return {};
}

WebKitWebView* Shell::make_web_view() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (context_.global_page_api) {
    // The top frame of the page's origin only: the message frame and any
    // other document never get the API or the key.
    const std::string script = page_api_script(run_key_, automation_);
    const std::string page_pattern = std::string(kPageOrigin) + "/*";
    const gchar* allow[] = {page_pattern.c_str(), nullptr};
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "enable-write-console-messages-to-stdout", automation_, nullptr);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content,
                                   "settings", settings, "is-controlled-by-automation", automation_, nullptr));
  // Measured with software GL (llvmpipe under Xvfb, a 5,000-message folder):
  // without compositing a click on a row painted in 120-380 ms against
  // 300-740 ms, scrolling was as quick, and the web process no longer draws
  // with GL at all, where it was seen to crash. With a GPU, WebKit's own
  // choice stands, and so it does in a window driven by WebDriver, whose
  // screenshots WebKitGTK 2.50 takes from the composited page only (without
  // compositing the command never answers).
  if (!automation_ && only_software_gl(std::getenv("LIBGL_ALWAYS_SOFTWARE"))) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

Outcome<> Shell::make_main_window() {
  const WindowConfig& config = context_.main_window;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (window_ == nullptr) return tl::unexpected(std::string("GTK could not make the window"));
  gtk_window_set_title(window_, std::string(config.title).c_str());
  gtk_widget_set_name(GTK_WIDGET(window_), std::string(config.label).c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorated);
  if (config.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (config.maximised) gtk_window_maximize(window_);
  if (config.fullscreen) gtk_window_fullscreen(window_);
  set_window_icons(window_, context_.window_icons);

  view_ = make_web_view();
  GtkWidget* drop_box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(drop_box), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), drop_box);
  follow_drops(drop_box);
  desktop_->attach(window_, view_);
  g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // A close asked of the web view (a WebDriver session ending) closes the window.
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);

  const std::string page = std::string(kPageOrigin) + "/" + std::string(config.page);
  webkit_web_view_load_uri(view_, page.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  if (config.focused) gtk_window_present(window_);
  return {};
}

void Shell::run() {
  if (auto made = make_main_window(); !made) {
    std::fprintf(stderr, "Failed to setup app: %s\n", made.error().c_str());
    std::_Exit(101);
  }
  // Commands arrive from the loop, so none is handled before this returns.
  if (setup_ != nullptr) {
    if (auto ready = setup_(*app_); !ready) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
      std::_Exit(101);
    }
  }
  gtk_main();
  // The window is closed. Nothing of the application runs at exit: a job or
  // an engine still running is left as it is, and no destructor waits for it.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace quellbox::shell
