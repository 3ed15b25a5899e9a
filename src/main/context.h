// The application context: the fixed settings that the shell reads once at
// start-up, made from constants and the embedded tables only (no file, no
// user, no machine state), on the context thread, and then only read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/assets.h"
#include "quellbox/outcome.h"

namespace quellbox {

// The one window. Sizes are the page's CSS pixels.
struct WindowConfig {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "Quellbox";
  int width = 1280;
  int height = 820;
  int min_width = 720;
  int min_height = 560;
  bool centred = true;
  bool resizable = true;
  bool maximised = false;
  bool fullscreen = false;
  bool decorated = true;
  bool focused = true;
};

struct AppContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view package_name;
  std::string_view identifier;  // reverse-domain identifier, a build setting
  std::string_view site;        // base address of the maker's site, a build setting
  WindowConfig main_window;
  // The policy of the page before the shell adds the script hashes.
  std::string content_security_policy;
  FrontendAssets assets;
  // PNG images of the window icon, smallest first; empty means no icon.
  std::vector<std::span<const std::uint8_t>> window_icons;
  bool global_page_api = true;
};

// "https://" and the host (with its port) of a site address, without path.
[[nodiscard]] std::string site_origin(std::string_view site);

// The policy text of the page for a given site address.
[[nodiscard]] std::string page_policy(std::string_view site);

// Makes the context from the embedded tables. It asks nothing of the user
// and reads no file; an error here stops start-up with exit code 101.
[[nodiscard]] Outcome<AppContext> create_context(FrontendAssets assets,
                                                 std::vector<std::span<const std::uint8_t>> icons);

}  // namespace quellbox
