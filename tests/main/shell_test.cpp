/*
 * Checks the parts of the shell that can run without opening a window. They cover the key of a run
 * and the script that carries it to the page, the gate that compares that key on each call, the
 * window's settings and content policy, the addresses the page may go to or return to, and the
 * choice of software GL. Most are tables of an input and its expected answer, where an empty text
 * or a zero has a meaning of its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "commands/settings.h"
#include "commands/update_address.h"
#include "main/context.h"
#include "main/graphics.h"
#include "main/ipc.h"
#include "main/page_api.h"
#include "main/run_key.h"

namespace quellbox {
namespace {

// Z85 turns each 4 bytes, read as one big-endian number, into 5 digits of base 85. For four 0xff
// bytes the digits are 82, 23, 54, 12 and 0, which the alphabet writes as "%nSc0".
TEST(RunKey, Z85FollowsTheReference) {
  // The example of ZeroMQ RFC 32.
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  const std::uint8_t zeros[4] = {};
  const std::uint8_t ones[4] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(z85_encode(zeros), "00000");
  EXPECT_EQ(z85_encode(ones), "%nSc0");
  // Seven bytes are not a multiple of four, and Z85 has no padding, so there is no result.
  EXPECT_FALSE(z85_encode(std::span(hello, 7)));
}

TEST(RunKey, EachRunDrawsAFreshKeyOfTwentyCharacters) {
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    const auto key = draw_run_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), kRunKeyLength);
    keys.insert(*key);
  }
  // A set drops duplicates, so a repeated key would leave fewer than eight.
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_TRUE(same_key("abc", "abc"));
  EXPECT_FALSE(same_key("abc", "abd"));
  // A matching beginning is not enough; the lengths must agree too.
  EXPECT_FALSE(same_key("abc", "ab"));
}

TEST(Context, HoldsTheWindowAndThePolicy) {
  const auto context = create_context(frontend_assets(), {});
  ASSERT_TRUE(context);
  EXPECT_EQ(context->product_name, "Quellbox");
  // The version is written out here, so raising it in the program means changing this line as
  // well.
  EXPECT_EQ(context->version, "0.1.3");
  EXPECT_EQ(context->main_window.label, "main");
  EXPECT_EQ(context->main_window.title, "Quellbox");
  EXPECT_EQ(context->main_window.width, 1280);
  EXPECT_EQ(context->main_window.height, 820);
  EXPECT_EQ(context->main_window.min_width, 720);
  EXPECT_EQ(context->main_window.min_height, 560);
  EXPECT_TRUE(context->main_window.centred);
  EXPECT_EQ(context->content_security_policy, page_policy(kSiteAddress));
  // Only the origin of the site address reaches connect-src: the "/api" is gone from the end.
  EXPECT_EQ(page_policy("https://quellbox.app/api"),
            "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
            "frame-src mailview: http://mailview.localhost; connect-src ipc: http://ipc.localhost "
            "https://quellbox.app");
}

// `site_origin` cuts off path, query and fragment, keeps a port, and puts https in front even if
// the address came with http or with no scheme. It does not refuse any of these, unlike
// `accepted_update_address` below.
TEST(Context, TheSiteOriginIsItsHttpsHost) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://quellbox.app", "https://quellbox.app"},
      {"https://quellbox.app/", "https://quellbox.app"},
      {"https://quellbox.app:8443/api?x#y", "https://quellbox.app:8443"},
      {"http://example.org/x", "https://example.org"},
      {"example.org", "https://example.org"},
  };
  for (const auto& [site, origin] : cases) EXPECT_EQ(site_origin(site), origin) << site;
}

TEST(Context, AnUpdateAddressIsHttpsOrOfTheLoopbackAndCannotBreakThePolicy) {
  // The address ends up in the policy, where a space or ";" would begin another source or
  // directive, so such text is refused, not trimmed. Plain http passes only when the whole host is
  // a loopback name, which 127.0.0.1.evil.example is not. A port must lie between 1 and 65535, so
  // both 0 and 65536 fail.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // {address, its origin; empty: refused}
      {"https://quellbox.app", "https://quellbox.app"},
      {"https://updates.quellbox.app:8443/api/v1", "https://updates.quellbox.app:8443"},
      {"http://127.0.0.1:45123", "http://127.0.0.1:45123"},
      {"http://localhost:8080/svc", "http://localhost:8080"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://example.org", ""},  // plain http off this machine
      {"http://127.0.0.1.evil.example", ""},
      {"https://quellbox.app/", ""},  // the path is appended to it
      {"https://quellbox.app/a/../b", ""},
      {"https://quellbox.app?x=1", ""},
      {"https://quellbox.app; script-src *", ""},
      {"https://quellbox.app 'unsafe-inline'", ""},
      {"https://user@quellbox.app", ""},
      {"https://quellbox.app:0", ""},
      {"https://quellbox.app:65536", ""},
      {"https://", ""},
      {"ftp://quellbox.app", ""},
      {"", ""},
  };
  for (const auto& [address, origin] : cases) {
    const auto accepted = commands::accepted_update_address(address);
    EXPECT_EQ(accepted.has_value(), !origin.empty()) << address;
    // The origin is asked for only once the address has been accepted.
    if (accepted) {
      EXPECT_EQ(commands::address_origin(*accepted), origin) << address;
    }
  }
}

TEST(IpcGate, OnlyATextPostFromThePageWithTheKeyIsRead) {
  const std::string key = *draw_run_key();
  const std::string other = *draw_run_key();
  // Fills in the one path used by all cases. The views it receives may point into `key` and
  // `other`, which are named strings so that they outlive the table.
  const auto head = [&](std::string_view method, std::optional<std::string_view> origin,
                        std::optional<std::string_view> sent_key, std::optional<std::string_view> type) {
    return IpcHead{method, "/app_info", origin, sent_key, type};
  };
  struct Case {
    IpcHead head;
    int status;  // 0: passes
  };
  // Each refused row differs from the passing ones in one field, so its status shows which check
  // stopped it: 405 the method, 403 the origin or the key, 415 the type. The type ignores case and
  // parameters, but "text/plainx" is another type. The origin is compared exactly, so capitals are
  // refused.
  const Case cases[] = {
      {head("POST", "app://localhost", key, "text/plain;charset=UTF-8"), 0},
      {head("POST", "app://localhost", key, "Text/Plain"), 0},
      {head("GET", "app://localhost", key, "text/plain"), 405},
      {head("OPTIONS", "app://localhost", key, "text/plain"), 405},
      {head("POST", std::nullopt, key, "text/plain"), 403},
      {head("POST", "null", key, "text/plain"), 403},
      {head("POST", "mailview://localhost", key, "text/plain"), 403},
      {head("POST", "http://mailview.localhost", key, "text/plain"), 403},
      {head("POST", "app://localhost.evil", key, "text/plain"), 403},
      {head("POST", "APP://LOCALHOST", key, "text/plain"), 403},
      {head("POST", "app://localhost", std::nullopt, "text/plain"), 403},
      {head("POST", "app://localhost", other, "text/plain"), 403},
      {head("POST", "app://localhost", "", "text/plain"), 403},
      {head("POST", "app://localhost", key, std::nullopt), 415},
      {head("POST", "app://localhost", key, "multipart/form-data; boundary=x"), 415},
      {head("POST", "app://localhost", key, "application/octet-stream"), 415},
      {head("POST", "app://localhost", key, "text/plainx"), 415},
  };
  for (const Case& c : cases) {
    const auto refused = refuse_by_head(c.head, key);
    EXPECT_EQ(refused ? refused->status : 0, c.status)
        << c.head.method << " " << c.head.origin.value_or("(none)") << " " << c.head.content_type.value_or("(none)");
    if (refused) {
      EXPECT_EQ(refused->content_type, "text/plain");
    }
  }
  // Sent and expected key are equal here, yet the call is refused: an empty key never opens the
  // gate.
  EXPECT_TRUE(refuse_by_head(head("POST", "app://localhost", "", "text/plain"), ""));  // no key, no call
  // The limit itself is still allowed; one byte more is 413.
  EXPECT_FALSE(refuse_by_size(kMaxCallBody));
  EXPECT_EQ(refuse_by_size(kMaxCallBody + 1)->status, 413);
  EXPECT_EQ(command_name("/app_info"), "app_info");
  EXPECT_EQ(command_name("/"), "");
  // Only the leading "/" is taken off, so a deeper path stays one name and is not split.
  EXPECT_EQ(command_name("/a/b"), "a/b");
}

TEST(Navigation, StaysWithThePageAndTheMessageFrame) {
  const std::pair<std::string_view, bool> cases[] = {
      {"app://localhost/index.html", true},
      {"app://localhost", true},
      {"app://localhost?x", true},
      {"app://localhost.evil/index.html", false},
      {"app://other/index.html", false},
      {"mailview://localhost/?n=290-1700000000000", true},
      {"mailview://localhostx/", false},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"about:blankx", false},
      {"file:///home/user/Mail.pst", false},
      {"https://quellbox.app/help", false},
      {"ipc://localhost/app_info", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [uri, allowed] : cases) EXPECT_EQ(navigation_allowed(uri), allowed) << uri;
}

TEST(Shell, ThePageComesBackAfterACrashWhereItWasAndSaysSo) {
  // The old query is replaced, not extended, so a second crash gives the same address again. The
  // fragment is split off first and kept, which is why the "?" in "#y?z" survives. An address
  // without a path gets "/", and one that is not the page's own gives an empty text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"app://localhost/index.html", "app://localhost/index.html?after=crash"},
      {"app://localhost/index.html#%7B%22screen%22%3A%22file%22%7D",
       "app://localhost/index.html?after=crash#%7B%22screen%22%3A%22file%22%7D"},
      {"app://localhost/index.html?after=crash#x", "app://localhost/index.html?after=crash#x"},
      {"app://localhost/index.html?a=b?c#y?z", "app://localhost/index.html?after=crash#y?z"},
      {"app://localhost", "app://localhost/?after=crash"},
      {"app://localhost#x", "app://localhost/?after=crash#x"},
      {"app://localhost.evil/index.html", ""},
      {"mailview://localhost/", ""},
      {"about:blank", ""},
      {"", ""},
  };
  for (const auto& [uri, again] : cases) EXPECT_EQ(address_after_crash(uri), again) << uri;
}

TEST(Shell, OnlySoftwareGlWithoutARenderNodeOrWhenForced) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quellbox-dri-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, since the first check needs
  // the folder to be missing.
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(only_software_gl(nullptr, dir)) << "no folder";
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(only_software_gl(nullptr, dir)) << "an empty folder";
  // The steps build on each other: the folder gains a card first and the render node only later,
  // so their order matters. Ordinary files with the right names are enough.
  std::ofstream(dir / "card0").put('x');
  EXPECT_TRUE(only_software_gl(nullptr, dir)) << "a card without a render node";
  std::ofstream(dir / "renderD128").put('x');
  EXPECT_FALSE(only_software_gl(nullptr, dir));
  // An empty value and "0" count as not forced, just like no value. "1" and "true" force software
  // GL although the render node is there.
  EXPECT_FALSE(only_software_gl("", dir));
  EXPECT_FALSE(only_software_gl("0", dir));
  EXPECT_TRUE(only_software_gl("1", dir));
  EXPECT_TRUE(only_software_gl("true", dir));
  std::filesystem::remove_all(dir);
}

TEST(PageApi, TheKeyAndTheViolationsAreShownOnlyWhenDriven) {
  const std::string key = *draw_run_key();
  const std::string plain = page_api_script(key, false);
  // The key must stand in the script unchanged between double quotes, where the page's calls can
  // take it from.
  EXPECT_NE(plain.find("\"" + key + "\""), std::string::npos);
  // Without the driven flag neither global name may appear in the script at all.
  EXPECT_EQ(plain.find("__QUELLBOX_VIOLATIONS__"), std::string::npos);
  EXPECT_EQ(plain.find("__QUELLBOX_RUN_KEY__"), std::string::npos);
  const std::string driven = page_api_script(key, true);
  EXPECT_NE(driven.find("__QUELLBOX_VIOLATIONS__"), std::string::npos);
  EXPECT_NE(driven.find("__QUELLBOX_RUN_KEY__"), std::string::npos);
}

}  // namespace
}  // namespace quellbox
