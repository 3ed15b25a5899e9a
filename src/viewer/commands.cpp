/*
 * Carries out the viewer's commands on two shared states, the open store and the frame's content.
 * A store command reads its arguments, takes the `Open`, does its work through the task pool while
 * holding the store's lock, and has the result turned into JSON. The work lambdas capture the
 * command's locals by reference, so they must finish before the command returns. Opening and
 * closing swap the store in one short locked step, and the frame's content is written directly,
 * without the pool.
 */
#include "viewer/commands.h"

#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "commands/args.h"
#include "commands/state.h"
#include "pst/export/message/export.h"
#include "viewer/attachments.h"
#include "viewer/encoding.h"
#include "viewer/frame.h"
#include "viewer/message.h"
#include "viewer/open.h"
#include "viewer/opening.h"
#include "viewer/pages.h"
#include "viewer/road.h"

namespace quellbox::viewer {

using commands::Answer;
using commands::ArgReader;
using commands::CommandCall;
using commands::take_state;

namespace {

// Passed as the page size when a search lists a folder, so that the search's own limit is the one
// that counts.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The `Open` of a call whose arguments all read; none once it is refused.
std::shared_ptr<Open> open_after(ArgReader& args, CommandCall& call) {
  // Arguments are checked before the state is looked up, so a call with a bad argument is refused
  // for that reason first.
  if (args.reject_if_failed(call)) return nullptr;
  return take_state<Open>(call);
}

// A listing under the lock, with the viewer's progress sink installed before
// the lock is taken and put back after it is released.
template <class Work>
auto with_progress(CommandCall& call, Open& open, Work work) {
  pst::ScopedProgressSink sink(view_event_sink(call.app->desktop().events));
  return with_open_store(open, std::move(work));
}

// The message converted under the lock, and `take` (giving a ViewResult)
// applied to it there.
template <class Take>
auto with_message(Open& open, std::uint32_t nid, Take take) {
  using Taken = std::invoke_result_t<Take&, pst::ExportedMessage&&>;
  // The return type is spelled out because the two returns differ in type: the error converts into
  // the result type that `take` gives, which deduction could not work out.
  return with_open_store(open, [&](OpenStore& store) -> Taken {
    auto message = pst::export_message(store, nid);
    if (!message) return tl::unexpected(std::move(message.error()));
    return take(std::move(*message));
  });
}

// Name and bytes are moved out of the converted message, so the pick owns them and no longer
// depends on the store or its lock.
Outcome<AttachmentPick> pick_attachment(Open& open, std::uint32_t nid, std::uint64_t index) {
  return with_message(open, nid,
                      [&](pst::ExportedMessage&& message) { return take_attachment(nid, index, std::move(message)); });
}

}  // namespace

void view_open(CommandCall& call) {
  ArgReader args(call);
  auto path = args.string("path");
  auto password = args.optional_string("password");
  auto open = open_after(args, call);
  if (!open) return;

  answer_from_pool(
      call,
      [&]() -> Outcome<OpenAnswer> {
        // The whole file is read without the lock; the viewer keeps serving
        // the store it has until the swap.
        auto opened = open_viewer_file(path, password);
        // A failed open returns before the lock is taken, so the store that was open stays in
        // place.
        if (!opened) return tl::unexpected(std::move(opened.error()));
        // Declared outside the locked block so that the old store is destroyed after the lock is
        // released. Inside the block, after `held`, it would be destroyed first, while others wait
        // for the lock.
        std::optional<OpenStore> dropped;
        {
          auto held = open->lock_unpoisoned();
          // If the lock is refused, the newly opened store is dropped with `opened` and nothing
          // has been swapped.
          if (!held) return tl::unexpected(std::move(held.error()));
          dropped = std::exchange(**held, std::move(opened->store));
        }
        // The answer is a separate part of the opened result, so it can be moved out after the
        // store has gone into the shared state.
        return std::move(opened->answer);
      },
      open_answer_json);
}

void view_close(CommandCall& call) {
  auto open = take_state<Open>(call);
  if (!open) return;
  std::optional<OpenStore> dropped;
  {
    auto held = open->lock_unpoisoned();
    if (!held) return call.reject(std::move(held.error()));
    // The shared `Open` itself stays, holding nothing, so a later view_open can fill it again.
    // With no file open, the exchange yields an empty optional and the command still resolves with
    // null.
    dropped = std::exchange(**held, std::nullopt);
  }
  // The file is closed and the caches are freed after the lock is released.
  dropped.reset();
  call.resolve(nullptr);
}

void view_page(CommandCall& call) {
  ArgReader args(call);
  auto folder = args.u32("folder");
  auto offset = args.u64("offset");
  auto limit = args.u64("limit");
  auto query = args.string("query");
  auto open = open_after(args, call);
  if (!open) return;

  answer_from_pool(
      call,
      [&] {
        // The offset and limit go straight to the listing, which also applies the query, so they
        // count within that folder's result.
        return with_progress(call, *open, [&](OpenStore& store) {
          return pst::list_folder_messages(store, folder, offset, limit, query);
        });
      },
      folder_page_json);
}

void view_search(CommandCall& call) {
  ArgReader args(call);
  auto query = args.string("query");
  auto limit = args.u64("limit");
  auto open = open_after(args, call);
  if (!open) return;

  answer_from_pool(
      call,
      [&] {
        // One lock spans the whole search, so every folder is listed from the same store even if
        // another file is opened meanwhile.
        return with_progress(call, *open, [&](OpenStore& store) {
          // Lists a whole folder from offset 0 with the query applied; `limit` is handed to
          // search_folders instead. The lambda refers to `store`, so it must not outlive this
          // locked call.
          const ListFolder list = [&](std::uint32_t folder) {
            return pst::list_folder_messages(store, folder, 0, kNoLimit, query);
          };
          return search_folders(search_visits(store.folders), list, limit);
        });
      },
      search_result_json);
}

void view_message(CommandCall& call) {
  ArgReader args(call);
  auto nid = args.u32("nid");
  auto open = open_after(args, call);
  if (!open) return;

  answer_from_pool(
      call,
      [&] {
        // The result type is explicit because make_view_message gives a plain record, while
        // with_message also needs a type that can hold its own error.
        return with_message(*open, nid, [&](pst::ExportedMessage&& message) -> pst::ViewResult<ViewMessage> {
          return make_view_message(nid, message);
        });
      },
      view_message_json);
}

void view_attachment(CommandCall& call) {
  ArgReader args(call);
  auto nid = args.u32("nid");
  auto index = args.u64("index");
  auto open = open_after(args, call);
  if (!open) return;

  answer_from_pool(
      call,
      [&] {
        // The encoding is done under the lock too, as part of the answer record.
        return with_message(*open, nid, [&](pst::ExportedMessage&& message) {
          // `map` encodes only a successful pick; an error, such as an unknown index, passes
          // through unchanged.
          return take_attachment(nid, index, std::move(message)).map([](const AttachmentPick& pick) {
            return base64_encode(pick.data);
          });
        });
      },
      [](const std::string& base64) { return Answer(base64); });
}

void view_save_attachment(CommandCall& call) {
  ArgReader args(call);
  auto nid = args.u32("nid");
  auto index = args.u64("index");
  auto open = open_after(args, call);
  if (!open) return;

  auto pick = run_blocking(call.app->desktop().tasks, [&] { return pick_attachment(*open, nid, index); });
  // A failed pick rejects the call here, before any dialog is shown.
  if (!pick) return call.reject(std::move(pick.error()));
  save_attachment(call, std::move(*pick));
}

void view_frame(CommandCall& call) {
  auto frame = take_state<Frame>(call);
  if (!frame) return;
  ArgReader args(call);
  auto html = args.string("html");
  auto remote = args.boolean("remote");
  if (args.reject_if_failed(call)) return;
  {
    // Both fields are replaced in one assignment under the lock, so a reader gets the old pair or
    // the new one, never new HTML with the old remote flag.
    auto held = frame->lock_unpoisoned();
    if (!held) return call.reject(std::move(held.error()));
    **held = FrameContent{std::move(html), remote};
  }
  // Resolved only after the content is stored, so a page that waits for this answer before loading
  // the frame gets the new HTML.
  call.resolve(nullptr);
}

}  // namespace quellbox::viewer
