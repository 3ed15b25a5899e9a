#include "jobs/commands.h"

#include "commands/args.h"
#include "commands/state.h"
#include "jobs/jobs.h"
#include "jobs/preview.h"

namespace quellbox::jobs {

using commands::ArgReader;
using commands::CommandCall;
using commands::take_state;

namespace {

constexpr std::string_view kCapability = "The job runner";

void unbuilt(CommandCall& call) { call.reject(commands::unbuilt_text(call.command, kCapability)); }

Spec read_spec_arg(ArgReader& args) {
  return args.custom<Spec>("spec", true, [](const commands::Json& value, Spec& out) -> Outcome<> {
    auto spec = read_spec(value);
    if (!spec) return tl::unexpected(spec.error());
    out = std::move(*spec);
    return {};
  });
}

std::optional<Unlock> read_unlock_arg(ArgReader& args) {
  return args.custom<std::optional<Unlock>>(
      "unlock", false, [](const commands::Json& value, std::optional<Unlock>& out) -> Outcome<> {
        auto unlock = read_unlock(value);
        if (!unlock) return tl::unexpected(unlock.error());
        out = std::move(*unlock);
        return {};
      });
}

}  // namespace

void start_job(CommandCall& call) {
  auto jobs = take_state<Jobs>(call);
  if (!jobs) return;
  ArgReader args(call);
  auto spec = read_spec_arg(args);
  auto unlock = read_unlock_arg(args);
  if (args.reject_if_failed(call)) return;
  unbuilt(call);
}

void list_jobs(CommandCall& call) {
  if (!take_state<Jobs>(call)) return;
  unbuilt(call);
}

void clear_jobs(CommandCall& call) {
  if (!take_state<Jobs>(call)) return;
  unbuilt(call);
}

void preview(CommandCall& call) {
  auto state = take_state<Preview>(call);
  if (!state) return;
  ArgReader args(call);
  auto spec = read_spec_arg(args);
  auto unlock = read_unlock_arg(args);
  if (args.reject_if_failed(call)) return;
  unbuilt(call);
}

void save_report(CommandCall& call) {
  if (!take_state<Jobs>(call)) return;
  ArgReader args(call);
  [[maybe_unused]] auto id = args.u64("id");
  [[maybe_unused]] auto name = args.string("name");
  if (args.reject_if_failed(call)) return;
  unbuilt(call);
}

}  // namespace quellbox::jobs
