#include "viewer/commands.h"

#include <optional>
#include <utility>

#include "commands/args.h"
#include "commands/state.h"
#include "viewer/frame.h"
#include "viewer/open.h"

namespace quellbox::viewer {

using commands::ArgReader;
using commands::CommandCall;
using commands::take_state;

namespace {

constexpr std::string_view kCapability = "The mail viewer";

void unbuilt(CommandCall& call) { call.reject(commands::unbuilt_text(call.command, kCapability)); }

// The viewer's commands take `Open` inside their handlers, after reading
// their arguments.
template <class Read>
void read_then_unbuilt(CommandCall& call, Read read) {
  ArgReader args(call);
  read(args);
  if (args.reject_if_failed(call)) return;
  if (!take_state<Open>(call)) return;
  unbuilt(call);
}

}  // namespace

void view_open(CommandCall& call) {
  read_then_unbuilt(call, [](ArgReader& args) {
    (void)args.string("path");
    (void)args.optional_string("password");
  });
}

void view_close(CommandCall& call) {
  auto open = take_state<Open>(call);
  if (!open) return;
  std::optional<OpenStore> dropped;
  {
    auto held = open->lock_unpoisoned();
    if (!held) return call.reject(std::move(held.error()));
    dropped = std::exchange(**held, std::nullopt);
  }
  // The file is closed and the caches are freed after the lock is released.
  dropped.reset();
  call.resolve(nullptr);
}

void view_page(CommandCall& call) {
  read_then_unbuilt(call, [](ArgReader& args) {
    (void)args.u32("folder");
    (void)args.u64("offset");
    (void)args.u64("limit");
    (void)args.string("query");
  });
}

void view_search(CommandCall& call) {
  read_then_unbuilt(call, [](ArgReader& args) {
    (void)args.string("query");
    (void)args.u64("limit");
  });
}

void view_message(CommandCall& call) {
  read_then_unbuilt(call, [](ArgReader& args) { (void)args.u32("nid"); });
}

void view_attachment(CommandCall& call) {
  read_then_unbuilt(call, [](ArgReader& args) {
    (void)args.u32("nid");
    (void)args.u64("index");
  });
}

void view_save_attachment(CommandCall& call) { view_attachment(call); }

void view_frame(CommandCall& call) {
  auto frame = take_state<Frame>(call);
  if (!frame) return;
  ArgReader args(call);
  auto html = args.string("html");
  auto remote = args.boolean("remote");
  if (args.reject_if_failed(call)) return;
  {
    auto held = frame->lock_unpoisoned();
    if (!held) return call.reject(std::move(held.error()));
    **held = FrameContent{std::move(html), remote};
  }
  call.resolve(nullptr);
}

}  // namespace quellbox::viewer
