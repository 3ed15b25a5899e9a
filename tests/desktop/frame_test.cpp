// The message frame: what `view_frame` stores and what every request to the
// `mailview` scheme is answered with.
#include "harness.h"
#include "viewer/frame.h"

namespace quellbox::testing {
namespace {

using viewer::Defuse;
using viewer::Frame;
using viewer::FrameResponse;

// With remote content off, images and fonts load from `data:` URLs alone and styles must be
// inline. Both policies keep `default-src 'none'`, so kinds they do not name, scripts included,
// stay blocked in either mode.
constexpr const char* kPolicyOff =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:; base-uri 'none'; "
    "form-action 'none'";
// Remote content adds `https:` and `http:` to images, styles and fonts and changes nothing else.
constexpr const char* kPolicyOn =
    "default-src 'none'; img-src data: https: http:; style-src 'unsafe-inline' https: http:; "
    "font-src data: https: http:; base-uri 'none'; form-action 'none'";

FrameResponse serve(Harness& h) { return viewer::serve_mailview_frame(h.app); }

// Makes a new request and cuts away the fixed head and tail, so a test compares just the message's
// part. The two checks are non-fatal: after a mismatch the function still cuts by length.
std::string served_html(Harness& h) {
  std::string body = serve(h).body;
  const std::string_view head = viewer::frame_head();
  EXPECT_EQ(body.substr(0, head.size()), head);
  EXPECT_TRUE(body.ends_with("</body></html>"));
  // 14 is the length of `</body></html>`, 7 + 7. For `<p>Hello</p>` the body is 357 + 12 + 14
  // bytes and the middle 12 come back.
  return body.substr(head.size(), body.size() - head.size() - 14);
}

// The command answers JSON null on success. A failed assertion here ends `show`, not the test that
// called it.
void show(Harness& h, const std::string& html, bool remote) {
  ASSERT_EQ(h.call("view_frame", Json{{"html", html}, {"remote", remote}})->dump(), "null");
}

TEST(Frame, AnswersTheFixedHeadersAndHead) {
  Harness h;
  FrameResponse response = serve(h);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"Content-Type", "text/html; charset=utf-8"},
                                  {"X-DNS-Prefetch-Control", "off"},
                                  {"Content-Security-Policy", kPolicyOff},
                                  {"Referrer-Policy", "no-referrer"},
                                  {"X-Content-Type-Options", "nosniff"},
                              }));
  // Pins the exact byte count, so an edit in the middle of the head, which the start and end
  // checks would miss, can still fail here.
  EXPECT_EQ(viewer::frame_head().size(), 357u);
  EXPECT_EQ(response.body, std::string(viewer::frame_head()) + "</body></html>");
  EXPECT_TRUE(viewer::frame_head().starts_with("<!doctype html><html><head><meta charset=\"utf-8\">"));
  EXPECT_TRUE(viewer::frame_head().ends_with("table{max-width:100%}</style></head><body>"));
}

TEST(Frame, ServesTheStoredHtmlUntilTheNextViewFrame) {
  Harness h;
  show(h, "<p>Hello</p>", false);
  EXPECT_EQ(served_html(h), "<p>Hello</p>");
  EXPECT_EQ(served_html(h), "<p>Hello</p>");  // a reload gets the same
  // Closing the view does not clear the stored frame; the next request still gets it.
  ASSERT_TRUE(h.call("view_close"));
  EXPECT_EQ(served_html(h), "<p>Hello</p>");

  show(h, "<img src=https://x.example/a.png>", true);
  // Index 2 is Content-Security-Policy, by the header order that the first test fixes.
  EXPECT_EQ(serve(h).headers[2].second, kPolicyOn);
  EXPECT_EQ(served_html(h), "<img src=https://x.example/a.png>");
}

TEST(Frame, RefusedArgumentsKeepTheStoredFrame) {
  Harness h;
  show(h, "<p>kept</p>", true);
  // In turn: `remote` missing, `html` null, `remote` null, `html` missing. Both members are
  // required, and the valid half of a refused call must not be stored.
  for (const char* arguments : {R"({"html":"<p>new</p>"})", R"({"html":null,"remote":false})",
                                R"({"html":"<p>new</p>","remote":null})", R"({"remote":false})"}) {
    auto reply = h.call("view_frame", commands::parse_payload(arguments));
    EXPECT_TRUE(error_of(reply).starts_with("invalid args `")) << arguments;
  }
  EXPECT_EQ(served_html(h), "<p>kept</p>");
  // Two of the refused calls carried `remote: false`; the open policy shows that this flag was not
  // taken over either.
  EXPECT_EQ(serve(h).headers[2].second, kPolicyOn);
}

TEST(Frame, APoisonedFrameRefusesViewFrameAndServesTheEmptyDocument) {
  Harness h;
  show(h, "<p>secret</p>", true);
  auto frame = h.app.state<Frame>();
  try {
    // The exception leaves this scope while `held` is alive, and unwinding with the lock held is
    // what poisons the state.
    auto held = frame->lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of(h.call("view_frame", Json{{"html", "x"}, {"remote", false}})), commands::kPoisoned);
  FrameResponse response = serve(h);
  EXPECT_EQ(response.status, 200);
  // The stored frame had remote content on, so the strict policy here shows that neither its HTML
  // nor its flag is used.
  EXPECT_EQ(response.headers[2].second, kPolicyOff);
  EXPECT_EQ(response.body, std::string(viewer::frame_head()) + "</body></html>");
}

// One input and what each mode makes of it. The prefix `x-` goes right after `<` and the name
// keeps its case: `<LINK` becomes `<x-LINK`.
struct DefuseCase {
  const char* html;
  const char* remote_off;  // meta and link defused
  const char* remote_on;   // meta defused, link kept
};

TEST(Frame, DefusesMetaAlwaysAndLinkWithRemoteContentOff) {
  for (const DefuseCase& c : {
           // A name counts when a blank, tab, line feed, carriage return, form feed, `/` or `>`
           // follows it. A vertical tab, a further letter, a non-ASCII byte or the end of the text
           // does not complete it, and closing tags stay as they are.
           DefuseCase{"<meta http-equiv=refresh content=0>", "<x-meta http-equiv=refresh content=0>",
                      "<x-meta http-equiv=refresh content=0>"},
           DefuseCase{"<LINK rel=stylesheet href=a.css>", "<x-LINK rel=stylesheet href=a.css>",
                      "<LINK rel=stylesheet href=a.css>"},
           DefuseCase{"<META name=x>", "<x-META name=x>", "<x-META name=x>"},
           DefuseCase{"<meta><meta/><meta\nx>", "<x-meta><x-meta/><x-meta\nx>", "<x-meta><x-meta/><x-meta\nx>"},
           DefuseCase{"<link/><lInK\t>", "<x-link/><x-lInK\t>", "<link/><lInK\t>"},
           DefuseCase{"a<meta\rb<meta\fc", "a<x-meta\rb<x-meta\fc", "a<x-meta\rb<x-meta\fc"},
           // Not tags of those names.
           DefuseCase{"<metadata><link-x></meta>< meta >", "<metadata><link-x></meta>< meta >",
                      "<metadata><link-x></meta>< meta >"},
           DefuseCase{"<meta\v><meta\xC3\xA9>", "<meta\v><meta\xC3\xA9>", "<meta\v><meta\xC3\xA9>"},
           DefuseCase{"end <meta", "end <meta", "end <meta"},
           DefuseCase{"end <link", "end <link", "end <link"},
           DefuseCase{"<<meta x>", "<<x-meta x>", "<<x-meta x>"},
           DefuseCase{"", "", ""},
           DefuseCase{"<", "<", "<"},
           DefuseCase{"no tags at all", "no tags at all", "no tags at all"},
       }) {
    EXPECT_EQ(viewer::defuse_meta_and_link(c.html), c.remote_off) << c.html;
    EXPECT_EQ(viewer::defuse_tags(c.html, Defuse::meta), c.remote_on) << c.html;
  }
}

// Remote content on still keeps the frame where it is: a refresh would
// navigate it to a page the policy no longer governs.
TEST(Frame, ServesMetaDefusedInBothModes) {
  Harness h;
  // One tag of each kind, so the same text shows both modes: the link changes with the flag, the
  // meta does not.
  const std::string html = "<meta http-equiv=\"refresh\" content=\"0;url=https://x.example/\"><link rel=icon href=/i>";
  show(h, html, false);
  EXPECT_EQ(served_html(h),
            "<x-meta http-equiv=\"refresh\" content=\"0;url=https://x.example/\"><x-link rel=icon href=/i>");
  show(h, html, true);
  EXPECT_EQ(served_html(h),
            "<x-meta http-equiv=\"refresh\" content=\"0;url=https://x.example/\"><link rel=icon href=/i>");
}

}  // namespace
}  // namespace quellbox::testing
