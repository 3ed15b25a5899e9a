// The program's entry. It reads no command-line argument and no settings
// file; a failure to start writes its text to standard error and ends the
// process with exit code 101, with no window or dialog of its own.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "commands/app.h"
#include "commands/dispatcher.h"
#include "commands/guard.h"
#include "main/assets.h"
#include "main/context.h"
#include "main/icons.h"
#include "main/ipc.h"
#include "main/scheme.h"
#include "main/setup.h"
#include "viewer/frame.h"
#include "window/shell.h"

namespace quellbox {
namespace {

constexpr int kStartFailure = 101;
constexpr std::size_t kContextStack = 8u << 20;  // 8 MiB, reserved, not committed

[[noreturn]] void stop(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(kStartFailure);
}

// The message frame's document, as the viewer makes it from `Frame`.
SchemeResponse message_frame(commands::App& app, const SchemeRequest&) {
  viewer::FrameResponse frame = viewer::serve_mailview_frame(app);
  return {frame.status, std::move(frame.headers), std::move(frame.body)};
}

// What the context thread is given and gives back.
struct ContextWork {
  FrontendAssets assets;
  std::vector<std::span<const std::uint8_t>> icons;
  std::optional<AppContext> context;
  std::string failure;
};

void* make_context(void* data) {
  auto& work = *static_cast<ContextWork*>(data);
  try {
    auto made = create_context(work.assets, std::move(work.icons));
    if (made) {
      work.context = std::move(*made);
    } else {
      work.failure = std::move(made.error());
    }
  } catch (const std::exception& error) {
    work.failure = error.what();
  } catch (...) {
    work.failure = "unknown failure";
  }
  return nullptr;
}

// Makes the context on a thread of its own with an 8 MiB stack and waits
// for it at once.
AppContext context_on_its_own_thread(ContextWork work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int failed = pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread{};
  if (failed == 0) failed = pthread_create(&thread, &attributes, make_context, &work);
  pthread_attr_destroy(&attributes);
  if (failed != 0) stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(failed));
  pthread_setname_np(thread, "context");
  pthread_join(thread, nullptr);
  if (!work.context) {
    std::fprintf(stderr, "the context thread failed: %s\n", work.failure.c_str());
    stop("failed to make the generated application context");
  }
  return std::move(*work.context);
}

}  // namespace

[[noreturn]] void app_main() {
  auto made = shell::Builder::make_default();
  if (!made) stop("Quellbox could not start: " + made.error());
  shell::Builder builder = std::move(*made);
  commands::manage_shared_states(builder.app());  // Jobs, Preview, Open, Frame
  builder.register_scheme(std::string(kMailviewScheme), &message_frame)
      .command_handler(&commands::answer_call)
      .setup(&setup_app);

  AppContext context = context_on_its_own_thread({frontend_assets(), app_icons(), std::nullopt, {}});

  auto shell = std::move(builder).build(std::move(context));
  if (!shell) stop("Quellbox could not start its window: " + shell.error());
  (*shell)->run();
}

}  // namespace quellbox

int main() { quellbox::app_main(); }
