#include "main/context.h"

#include "commands/settings.h"
#include "commands/update_address.h"

namespace quellbox {

std::string site_origin(std::string_view site) {
  std::string_view rest = site;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return "https://" + std::string(rest);
}

std::string page_policy(std::string_view site) {
  return "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
         "frame-src mailview: http://mailview.localhost; connect-src ipc: http://ipc.localhost " +
         site_origin(site);
}

Outcome<AppContext> create_context(FrontendAssets assets, std::vector<std::span<const std::uint8_t>> icons) {
  AppContext context;
  context.product_name = "Quellbox";
  context.version = kVersion;
  context.package_name = "quellbox-desktop";
  context.identifier = kAppIdentifier;
  context.site = kSiteAddress;
  context.content_security_policy = page_policy(kSiteAddress);
  // The update check may ask a service other than the site (another build
  // setting, or a local one for a run); the page must be let to reach it.
  const std::string update_origin = commands::address_origin(commands::update_address());
  if (update_origin != site_origin(kSiteAddress)) context.content_security_policy += " " + update_origin;
  context.assets = assets;
  context.window_icons = std::move(icons);
  return context;
}

}  // namespace quellbox
