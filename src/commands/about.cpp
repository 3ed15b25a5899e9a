/*
 * Answers two calls: one with the version, the update address and a `store` flag that is always
 * false, the other by opening a page of the site in the browser.
 */
#include "commands/about.h"

#include <string>

#include "commands/app.h"
#include "commands/args.h"
#include "commands/settings.h"
#include "commands/update_address.h"

namespace quellbox::commands {
namespace {

// The path is appended to a bare host, so it must begin with exactly one slash: `/help` passes,
// `help` and `//help` do not.
bool is_site_page(std::string_view path) {
  return !path.empty() && path[0] == '/' && (path.size() == 1 || path[1] != '/');
}

}  // namespace

std::string_view site_address() noexcept { return kSiteAddress; }
std::string_view app_version() noexcept { return kVersion; }

void app_info(CommandCall& call) {
  Answer info = Answer::object();
  info["version"] = app_version();
  info["api"] = update_address();
  info["store"] = false;
  call.resolve(std::move(info));
}

void open_site(CommandCall& call) {
  ArgReader args(call);
  auto path = args.string("path");
  if (args.reject_if_failed(call)) return;
  if (!is_site_page(path)) return call.reject("not a page of the site");
  std::string address(site_address());
  address += path;
  call.settle(call.app->desktop().opener.open_address(address));
}

}  // namespace quellbox::commands
