/*
 * Checks how the page's files are answered out of a table of Brotli streams: the request path is
 * decoded, an entry is looked up, the page itself steps in when nothing fits, and HTML answers get
 * a policy extended with script hashes. The Assets tests that need a table build a small one with
 * `Table`, which compresses through `embed`. The Embed tests check the hashing on its own. The
 * FrontendTable tests turn to the program's real table and, for its contents, compare it with the
 * ui folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "embed.h"
#include "main/assets.h"

namespace quellbox {
namespace {

// The two helpers undo each other byte for byte. Lengths are carried along, so a zero byte in the
// middle survives.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A small table built the way the build builds the real one; `broken` names
// paths whose stream is cut short, so they do not decode.
class Table {
 public:
  Table(std::map<std::string, std::string> files, std::vector<std::string> broken = {}) {
    // The map hands out its paths in ascending order, so the table is sorted by path however the
    // files were listed.
    for (const auto& [path, text] : files) {
      auto stream = embed::compress(path, bytes_of(text));
      // Half a stream keeps the entry findable by name while its content cannot be decoded, which
      // is a different case from a missing file.
      if (std::find(broken.begin(), broken.end(), path) != broken.end()) stream.resize(stream.size() / 2);
      streams_.push_back({path, std::move(stream)});
    }
    // A second pass, made only once `streams_` has stopped growing, so that nothing an entry
    // refers to in there can move.
    for (const auto& entry : streams_) entries_.push_back({entry.served_path, entry.brotli});
    hashes_ = {"'sha256-A'", "'sha256-B'"};
    inline_ = {"'sha256-I'"};
    // Only /index.html has a list of inline hashes. The policy test for /docs relies on the other
    // paths having none.
    inline_entries_ = {{"/index.html", inline_}};
  }
  // Built from the members, so the tests keep the `Table` alive for as long as they use the
  // result.
  FrontendAssets assets() const { return {entries_, hashes_, inline_entries_}; }

 private:
  std::vector<embed::EmbeddedEntry> streams_;
  std::vector<EmbeddedAsset> entries_;
  std::vector<std::string_view> hashes_, inline_;
  std::vector<InlineScriptHashes> inline_entries_;
};

// The font text is given with its length, 7, because it holds a zero byte. Without the length the
// string would end after "wOF2" and the byte for byte check would prove little.
const std::map<std::string, std::string> kFiles = {
    {"/docs/index.html", "<p>docs</p>"},
    {"/index.html", "<!doctype html><p>page</p>"},
    {"/js/app.js", "import './bridge.js';"},
    {"/styles/app.css", "body{}"},
    {"/fonts/a.woff2", std::string("wOF2\0\x01\xff", 7)},
    {"/fonts/LICENSE.txt", "OFL"},
};

TEST(Assets, RequestPathsAreDecodedAndStripped) {
  // The trailing "/" is taken off before the escapes are decoded, which is why "/a%2F" keeps its
  // slash. Bad UTF-8 gets one mark for each longest piece that could have begun a character: E2 82
  // is a valid start and gives one, while ED cannot be followed by A0, so ED A0 80 gives three.
  // One expected text is split before "B" because B is a hex digit and would be read into the \xBD
  // escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", ""},
      {"", ""},
      {"/js/app.js", "/js/app.js"},
      {"/js/app.js/", "/js/app.js"},    // one trailing "/" goes
      {"/js/app.js//", "/js/app.js/"},  // only one
      {"/js%2Fapp.js", "/js/app.js"},
      {"/js%2fapp.js", "/js/app.js"},
      {"/a%20b", "/a b"},
      {"/%zz%4", "/%zz%4"},  // broken escapes stay
      {"/%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9"},
      {"/%FF", "/\xEF\xBF\xBD"},                                // not UTF-8: U+FFFD
      {"/%E2%82x", "/\xEF\xBF\xBDx"},                           // a cut sequence is one U+FFFD
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no character
      {"/A%C0%80B",
       "/A\xEF\xBF\xBD\xEF\xBF\xBD"
       "B"},                                                                   // C0 starts nothing: two marks
      {"/%F5%80%80%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"/a%2F", "/a/"},  // the decoded "/" is not the trailing one
  };
  for (const auto& [raw, decoded] : cases) EXPECT_EQ(decode_request_path(raw), decoded) << raw;
}

TEST(Assets, LookupIsExactAndAllocatesNothing) {
  const Table table(kFiles);
  const FrontendAssets assets = table.assets();
  // `find_asset` takes the path exactly as the table spells it, with the leading "/" and in the
  // same case.
  EXPECT_NE(find_asset(assets, "/index.html"), nullptr);
  EXPECT_EQ(find_asset(assets, "/INDEX.html"), nullptr);
  EXPECT_EQ(find_asset(assets, "index.html"), nullptr);
  EXPECT_EQ(find_asset(assets, "/index.htm"), nullptr);
  // The shell's get puts the path into the table's form first.
  EXPECT_EQ(text_of(*get_asset(assets, "js/app.js")), "import './bridge.js';");
  // Extra leading slashes are folded into one and the backslash becomes "/", giving "/js/app.js".
  // Case is left alone, so the next lookup finds nothing.
  EXPECT_EQ(text_of(*get_asset(assets, "//js\\app.js")), "import './bridge.js';");
  EXPECT_FALSE(get_asset(assets, "/JS/app.js"));
}

TEST(Assets, RequestsFallBackToThePage) {
  const Table table(kFiles, {"/styles/app.css"});
  const FrontendAssets assets = table.assets();
  // `name` is the served path without its leading "/".
  struct Case {
    std::string_view request, name, type;
  };
  // A path is tried as it is and with the two suffixes before the page is given. "/docs/index"
  // plus ".html" is "/docs/index.html", and "/docs" plus "/index.html" is the same file. No case
  // here depends on which suffix comes first.
  const Case cases[] = {
      {"/", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"/js/app.js", "js/app.js", "text/javascript"},
      {"/js/app.js/", "js/app.js", "text/javascript"},
      {"/js%2Fapp.js", "js/app.js", "text/javascript"},
      {"/docs", "docs/index.html", "text/html"},        // the path + "/index.html"
      {"/docs/index", "docs/index.html", "text/html"},  // the path + ".html"
      {"/viewer", "index.html", "text/html"},           // names nothing: the page
      {"/JS/APP.JS", "index.html", "text/html"},        // bytes, not letters, are compared
      {"/styles/app.css", "index.html", "text/html"},   // does not decode: as if missing
      {"/fonts/a.woff2", "fonts/a.woff2", "font/woff2"},
      {"/fonts/LICENSE.txt", "fonts/LICENSE.txt", "text/plain"},
  };
  for (const Case& c : cases) {
    const PageResponse response = serve_page_request(assets, "script-src 'self'", c.request);
    // Even a request that names nothing answers 200, since the page is a full answer to it.
    EXPECT_EQ(response.status, 200) << c.request;
    EXPECT_EQ(response.name, c.name) << c.request;
    EXPECT_EQ(response.content_type, c.type) << c.request;
    // The policy goes with HTML answers only. What counts is the type of the file sent, so the
    // undecodable style sheet, answered with the page, carries one.
    EXPECT_EQ(response.policy.empty(), c.type != "text/html") << c.request;
  }
  // The font comes back byte for byte.
  EXPECT_EQ(text_of(serve_page_request(assets, "", "/fonts/a.woff2").body), kFiles.at("/fonts/a.woff2"));
}

TEST(Assets, HtmlAnswersCarryThePolicyWithTheHashes) {
  const Table table(kFiles);
  const std::string policy = "default-src 'self'; script-src 'self'; style-src 'self'";
  // The module hashes come first, then the file's own inline hashes, all behind the sources
  // already in script-src.
  EXPECT_EQ(serve_page_request(table.assets(), policy, "/").policy,
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B' 'sha256-I'; style-src 'self'");
  // Another HTML file has no inline list of its own: the module hashes only.
  EXPECT_EQ(serve_page_request(table.assets(), policy, "/docs").policy,
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self'");
}

TEST(Assets, ScriptSourcesGoIntoTheScriptSrcDirectiveOnly) {
  // The empty entry must be skipped without leaving a double space.
  const std::string_view added[] = {"'x'", "", "'y'"};
  // The directive name is compared whole, so script-src-elem is not taken for script-src. A policy
  // without script-src comes back unchanged: none is added, and default-src is not extended in its
  // place.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"script-src 'self'", "script-src 'self' 'x' 'y'"},
      {"default-src 'self'; script-src 'self'; img-src data:",
       "default-src 'self'; script-src 'self' 'x' 'y'; img-src data:"},
      {"script-src-elem 'self'; script-src a", "script-src-elem 'self'; script-src a 'x' 'y'"},
      {"default-src 'self'", "default-src 'self'"},
  };
  for (const auto& [policy, expected] : cases) EXPECT_EQ(policy_with_script_sources(policy, added), expected);
}

TEST(Assets, ATableWithoutThePageAnswersNotFound) {
  // With no /index.html there is nothing to fall back to, so a missing path is a real 404 here.
  const Table table(std::map<std::string, std::string>{{"/js/app.js", "x"}});
  const PageResponse response = serve_page_request(table.assets(), "", "/missing");
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(response.policy.empty());
}

TEST(Assets, BrotliStreamsDecodeWholeOrNotAtAll) {
  // Every seventh byte is replaced by a letter that depends on its position, such as "h" at 7 and
  // "c" at 28, so the text is long and compresses well without being one single run.
  std::string big(100'000, 'q');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  const auto stream = embed::compress("/x.txt", bytes_of(big));
  EXPECT_EQ(text_of(*decode_brotli(stream)), big);
  // The stream must end exactly where the input does: one byte too few fails, and so does one byte
  // too many.
  auto cut = stream;
  cut.pop_back();
  EXPECT_FALSE(decode_brotli(cut));
  auto trailing = stream;
  trailing.push_back(0);
  EXPECT_FALSE(decode_brotli(trailing));
  // The second argument is the largest output allowed, and the limit itself still passes: 99,999
  // is refused for this text, 100,000 is not.
  EXPECT_FALSE(decode_brotli(stream, big.size() - 1));
  EXPECT_TRUE(decode_brotli(stream, big.size()));
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(decode_brotli(garbage));
  // No input is an error, not an empty text.
  EXPECT_FALSE(decode_brotli({}));
}

TEST(Embed, HashSourcesIgnoreCrLf) {
  // SHA-256 of the empty text.
  EXPECT_EQ(embed::script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(embed::script_hash_source("a\r\nb\r\n"), embed::script_hash_source("a\nb\n"));
  EXPECT_NE(embed::script_hash_source("a\rb"), embed::script_hash_source("ab"));  // a lone CR stays
  // A SHA-256 digest is 32 bytes, which is 44 characters in base64. With "sha256-" (7) and the two
  // quotes that makes 53, whatever the script's length.
  EXPECT_EQ(embed::script_hash_source("export {};\n").size(), 53u);
}

TEST(Embed, InlineScriptsAreFoundAndExternalOnesAreNot) {
  EXPECT_TRUE(embed::inline_script_hashes("<script type=\"module\" src=\"js/app.js\"></script>").empty());
  // The tag is found in any case, and a script holding nothing but a line break still counts. Its
  // CRLF is hashed as "\n".
  const auto hashes = embed::inline_script_hashes("<p><SCRIPT>go()</SCRIPT><script>\r\n</script>");
  ASSERT_EQ(hashes.size(), 2u);
  // The hashes are searched for, so their order is not part of what is promised here.
  EXPECT_NE(std::find(hashes.begin(), hashes.end(), embed::script_hash_source("go()")), hashes.end());
  EXPECT_NE(std::find(hashes.begin(), hashes.end(), embed::script_hash_source("\n")), hashes.end());
}

// The table in the program is exactly the folder ui as it stands.
TEST(FrontendTable, HoldsEveryFileOfThePageFolder) {
  // The folder is read when the test runs, so a file changed in ui without rebuilding the program
  // fails here.
  const auto files = embed::collect(std::filesystem::path(QUELLBOX_SOURCE_DIR) / "ui");
  const FrontendAssets& assets = frontend_assets();
  // Equal counts, together with every folder file being found below, mean that the table holds
  // nothing extra.
  ASSERT_EQ(assets.files.size(), files.size());
  std::vector<std::string> hashes;
  for (const auto& file : files) {
    const auto plain = get_asset(assets, file.served_path);
    ASSERT_TRUE(plain) << file.served_path;
    EXPECT_EQ(*plain, file.bytes) << file.served_path;
    // Only the files under /js/ have a hash in the table's script list.
    if (file.served_path.starts_with("/js/")) {
      hashes.push_back(embed::script_hash_source(text_of(file.bytes)));
    }
  }
  // The table keeps its hashes sorted, so the list built in folder order is sorted before the two
  // are compared in step.
  std::sort(hashes.begin(), hashes.end());
  ASSERT_EQ(assets.script_hashes.size(), hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(assets.script_hashes[i], hashes[i]);
  EXPECT_NE(find_asset(assets, "/index.html"), nullptr);
  EXPECT_NE(find_asset(assets, "/js/bridge.js"), nullptr);
  EXPECT_EQ(find_asset(assets, "/README.md"), nullptr);  // notes beside the page, not served
}

TEST(FrontendTable, ThePageHasNoInlineScript) {
  const auto own = find_inline_script_hashes(frontend_assets(), "/index.html");
  // An empty list and no list are different answers: the page is known and has no inline scripts,
  // while the other two paths have no entry. The lookup is exact, so "/index" does not lead to the
  // page.
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->empty());
  EXPECT_FALSE(find_inline_script_hashes(frontend_assets(), "/js/app.js"));
  EXPECT_FALSE(find_inline_script_hashes(frontend_assets(), "/index"));
}

}  // namespace
}  // namespace quellbox
