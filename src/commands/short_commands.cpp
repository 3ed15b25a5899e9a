/*
 * Answers small requests: opening or revealing paths, opening site pages, finding an unused output
 * name, reporting the app's details and cancelling work. Handlers with arguments read them, stop
 * if that failed, then do the work and settle the call. The two cancelling handlers first take
 * shared state, change it under its lock, and settle the call after the lock is released.
 */
#include "commands/short_commands.h"

#include <filesystem>
#include <system_error>

#include "commands/app.h"
#include "commands/args.h"
#include "commands/paths.h"
#include "commands/settings.h"
#include "commands/state.h"
#include "commands/update_address.h"
#include "jobs/jobs.h"
#include "jobs/preview.h"
#include "quellbox/file_uri.h"

namespace quellbox::commands {
namespace {

void answer(CommandCall& call, const Outcome<>& outcome) {
  if (outcome) {
    call.resolve(nullptr);
  } else {
    call.reject(outcome.error());
  }
}

// Relative paths are taken against the current folder, as the desktop would.
Outcome<std::filesystem::path> absolute_path(const std::string& path) {
  if (path.empty()) return tl::unexpected(std::string("No such file or directory: the path is empty"));
  if (!names_a_file(path)) return tl::unexpected(std::string("No such file or directory: the path holds a NUL character"));
  std::error_code ec;
  // Makes the path absolute without asking whether it exists, so a path that names nothing passes.
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return tl::unexpected(ec.message());
  return absolute;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat_path(path, st);
}

// The second character matters: "/" and "/help" pass, while "//host" and an empty path do not.
bool is_site_page(std::string_view path) {
  return !path.empty() && path[0] == '/' && (path.size() == 1 || path[1] != '/');
}

}  // namespace

std::string_view site_address() noexcept { return kSiteAddress; }
std::string_view app_version() noexcept { return kVersion; }

void open_path(CommandCall& call) {
  ArgReader args(call);
  auto path = args.string("path");
  if (args.reject_if_failed(call)) return;
  // Always a file:// URI: a path such as "https:x" or "-x" stays a file.
  auto absolute = absolute_path(path);
  if (!absolute) return call.reject(absolute.error());
  answer(call, call.app->desktop().opener.open_file(file_uri(*absolute)));
}

void reveal(CommandCall& call) {
  ArgReader args(call);
  auto path = args.string("path");
  if (args.reject_if_failed(call)) return;
  auto absolute = absolute_path(path);
  if (!absolute) return call.reject(absolute.error());
  answer(call, call.app->desktop().opener.reveal(*absolute));
}

void open_site(CommandCall& call) {
  ArgReader args(call);
  auto path = args.string("path");
  if (args.reject_if_failed(call)) return;
  // The address has no trailing slash, so the path's own leading slash is what ends the host;
  // without this test ".x" would lengthen the host name.
  if (!is_site_page(path)) return call.reject("not a page of the site");
  std::string address(site_address());
  address += path;
  answer(call, call.app->desktop().opener.open_address(address));
}

bool path_or_partial_exists(const std::string& path) { return exists(path) || exists(path + ".partial"); }

std::string free_output_path(const std::string& path) {
  if (!path_or_partial_exists(path)) return path;
  std::string_view name = file_name(path).value_or(std::string_view());
  std::string_view stem = name;
  std::string suffix;
  // The last dot splits the name, so "a.tar.gz" becomes "a.tar (2).gz". A dot at the start is no
  // suffix: ".profile" becomes ".profile (2)".
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    suffix = std::string(name.substr(dot));
  }
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = with_file_name(path, std::string(stem) + " (" + std::to_string(n) + ")" + suffix);
    if (!path_or_partial_exists(candidate)) return candidate;
  }
  // With all numbers taken the caller gets back a path that is already in use, so a free result is
  // not guaranteed.
  return path;
}

void free_path(CommandCall& call) {
  ArgReader args(call);
  auto path = args.string("path");
  if (args.reject_if_failed(call)) return;
  call.resolve(free_output_path(path));
}

void app_info(CommandCall& call) {
  Answer info = Answer::object();
  info["version"] = app_version();
  info["api"] = update_address();
  info["store"] = false;
  call.resolve(std::move(info));
}

void cancel_job(CommandCall& call) {
  auto jobs = take_state<jobs::Jobs>(call);
  if (!jobs) return;
  ArgReader args(call);
  auto id = args.u64("id");
  if (args.reject_if_failed(call)) return;

  // A copy taken under the lock, so the event can be sent after the lock is released. It stays
  // empty for a running, finished or unknown job, and then no event goes out from here.
  std::optional<jobs::Job> withdrawn;
  {
    auto list = jobs->lock();  // a failed holder's mark is ignored
    for (auto& job : list->jobs) {
      if (job.id != id) continue;
      if (job.status == jobs::JobStatus::running) {
        // A running job is just asked to stop; its status is left as it is here.
        if (auto flag = list->stop_flags.find(id); flag != list->stop_flags.end()) flag->second->store(true);
      } else if (job.status == jobs::JobStatus::waiting) {
        // Test and change in one hold, so a job its runner is starting is
        // never marked cancelled while it runs.
        job.status = jobs::JobStatus::cancelled;
        job.finished_at = jobs::now_ms();
        withdrawn = job;
      }
      break;
    }
  }
  if (withdrawn) (void)jobs::emit_job_event(*call.app, *withdrawn);
  call.resolve(nullptr);
}

void cancel_preview(CommandCall& call) {
  auto preview = take_state<jobs::Preview>(call);
  if (!preview) return;
  {
    auto held = preview->lock();
    // A poisoned slot is left alone and the call still resolves with null. Otherwise the flag is
    // taken out before it is set, so a second cancel finds nothing.
    if (!held.poisoned()) {
      if (auto flag = std::exchange(*held, std::nullopt)) (*flag)->store(true);
    }
  }
  call.resolve(nullptr);
}

}  // namespace quellbox::commands
