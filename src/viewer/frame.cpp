/*
 * Builds the document served for a message's HTML. The stored content is copied under its lock,
 * its tags are defused, and the result is set between a fixed head and tail with the policy in the
 * headers. The remote flag steers both the policy and the tag pass, so both must use the same copy
 * of the content.
 */
#include "viewer/frame.h"

#include "commands/app.h"
#include "support/ascii.h"

namespace quellbox::viewer {
namespace {

using support::ascii_lower;

// Only the message's HTML goes through defuse_tags, so the meta tags written here keep working.
constexpr std::string_view kHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
    "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\"><style>html{color-scheme:light}"
    "body{margin:20px 26px;font:15px/1.55 system-ui,'Segoe UI',sans-serif;color:#14161C;word-wrap:break-word}"
    "img{max-width:100%;height:auto}table{max-width:100%}</style></head><body>";
constexpr std::string_view kTail = "</body></html>";
// The leading space lets this be appended straight to a source list: "img-src data:" becomes
// "img-src data: https: http:".
constexpr std::string_view kRemoteSources = " https: http:";

// `at` must not exceed the size, or the subtraction wraps around. Only the HTML's side is lowered,
// so `lower_name` must be lower case already.
bool name_is(std::string_view html, std::size_t at, std::string_view lower_name) noexcept {
  if (html.size() - at < lower_name.size()) return false;
  for (std::size_t i = 0; i < lower_name.size(); ++i) {
    if (ascii_lower(html[at + i]) != lower_name[i]) return false;
  }
  return true;
}

// The characters that end a tag name in HTML. In "<metadata>" a "d" follows "meta", so that tag is
// left alone.
bool ends_tag_name(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

// Whether the text after a "<" at `lt` opens one of the defused tags.
bool defused_tag_at(std::string_view html, std::size_t lt, Defuse which) noexcept {
  const std::size_t name = lt + 1;
  constexpr std::size_t kNameLength = 4;                // "meta" and "link"
  // Also keeps the index on the next line in range: for a "<" as the last character the difference
  // is 0, and for "<meta" at the very end it is 4.
  if (html.size() - name <= kNameLength) return false;  // nothing after the name
  if (!ends_tag_name(html[name + kNameLength])) return false;
  // One length check serves both names because each has four letters; a name of another length
  // would need its own.
  return name_is(html, name, "meta") || (which == Defuse::meta_and_link && name_is(html, name, "link"));
}

}  // namespace

std::string_view frame_head() noexcept { return kHead; }

std::string frame_policy(bool remote) {
  const std::string_view extra = remote ? kRemoteSources : std::string_view();
  std::string policy = "default-src 'none'; img-src data:";
  policy.append(extra);
  policy.append("; style-src 'unsafe-inline'");
  policy.append(extra);
  policy.append("; font-src data:");
  policy.append(extra);
  policy.append("; base-uri 'none'; form-action 'none'");
  return policy;
}

std::string defuse_tags(std::string_view html, Defuse which) {
  std::string out;
  out.reserve(html.size() + html.size() / 16);
  std::size_t from = 0;
  for (;;) {
    const std::size_t lt = html.find('<', from);
    if (lt == std::string_view::npos) {
      out.append(html.substr(from));
      return out;
    }
    out.append(html.substr(from, lt - from));
    // Only the "<" is written here; the name follows with the next stretch of text. "<META
    // charset=x>" becomes "<x-META charset=x>".
    out.append(defused_tag_at(html, lt, which) ? "<x-" : "<");
    // Steps over just the "<", so in "<<meta >" the second one is still examined.
    from = lt + 1;
  }
}

FrameResponse serve_mailview_frame(Frame& frame) {
  FrameContent content;
  {
    auto held = frame.lock_unpoisoned();
    if (held) content = **held;
  }
  // Built after the lock is released: the handler holds it only to copy.
  std::string html = defuse_tags(content.html, content.remote ? Defuse::meta : Defuse::meta_and_link);

  FrameResponse response;
  response.status = 200;
  response.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"X-DNS-Prefetch-Control", "off"},
      {"Content-Security-Policy", frame_policy(content.remote)},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
  };
  response.body.reserve(kHead.size() + html.size() + kTail.size());
  response.body.append(kHead);
  response.body.append(html);
  response.body.append(kTail);
  return response;
}

FrameResponse serve_mailview_frame(commands::App& app) {
  if (auto frame = app.state<Frame>()) return serve_mailview_frame(*frame);
  // A default Frame takes the same path, so a missing state still gets the full set of headers.
  Frame empty;
  return serve_mailview_frame(empty);
}

}  // namespace quellbox::viewer
