// The message frame: the sandboxed document in which the page shows a
// message's HTML body, served by the application over its own `mailview`
// scheme. The page stores the HTML with `view_frame`; every request to the
// scheme then gets that HTML inside a fixed document, under a content
// security policy of its own.
//
// What keeps the document inert:
// - the policy allows no script, no frame, no form target, no <base>, and
//   loads nothing but inline styles and data: images and fonts, unless the
//   user allowed remote content, which adds http: and https: images, style
//   sheets and fonts and nothing else;
// - meta tags of the message are defused in both modes: a policy cannot stop
//   a <meta http-equiv=refresh> from navigating the frame, nor a meta
//   referrer from loosening the referrer policy of remote loads;
// - link tags are defused while remote content is off, so no style sheet,
//   prefetch or icon is fetched behind the user's back.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/guarded.h"

namespace quellbox::commands {
class App;
}

namespace quellbox::viewer {

struct FrameContent {
  std::string html;
  bool remote = false;  // may load images, style sheets and fonts from http(s)
};

// Written only by `view_frame`, read only by the scheme handler; both run on
// the main thread, the mutex keeps the pair of fields together.
struct Frame : commands::Guarded<FrameContent> {};

// An HTTP-style answer of a custom scheme, headers in the order sent.
struct FrameResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The handler of the `mailview` scheme. Every request gets the same answer,
// whatever its address, method, headers or body, so it takes none of them.
// A poisoned or missing `Frame` serves the empty document with remote
// content off; it never answers an error.
[[nodiscard]] FrameResponse serve_mailview_frame(commands::App& app);
[[nodiscard]] FrameResponse serve_mailview_frame(Frame& frame);

// "default-src 'none'; img-src data:{}; style-src 'unsafe-inline'{};
// font-src data:{}; base-uri 'none'; form-action 'none'", each {} being
// " https: http:" when remote content is allowed.
[[nodiscard]] std::string frame_policy(bool remote);

// The 357 characters in front of the message's HTML.
[[nodiscard]] std::string_view frame_head() noexcept;

// Which tags the defusing pass turns into unknown elements.
enum class Defuse { meta, meta_and_link };

// Each "<meta" or "<link" (ASCII case ignored) that is followed by TAB, LF,
// FF, CR, space, "/" or ">" gets "x-" after its "<", so the web view applies
// none of them; everything else is copied unchanged. One pass, linear.
[[nodiscard]] std::string defuse_tags(std::string_view html, Defuse which);

// The pass with remote content off: meta and link tags.
[[nodiscard]] inline std::string defuse_meta_and_link(std::string_view html) {
  return defuse_tags(html, Defuse::meta_and_link);
}

}  // namespace quellbox::viewer
