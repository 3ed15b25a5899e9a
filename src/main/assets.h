// The page's files, stored inside the executable, and how the page's own
// origin is answered from them.
//
// The table is made at build time (tools/embed-assets) from the folder `ui`:
// one entry per file, keyed by its served path ("/" + the path inside the
// folder), holding the file as one Brotli stream (RFC 7932) and nothing else;
// the plain size is the length of the decoded stream. With it travel the hash
// sources of the script modules (sorted) for the policy's script-src, and per
// HTML file the hash sources of its inline scripts (the page has none, so
// "/index.html" maps to an empty list).
//
// Nothing is read from disk at run time and nothing is cached: each lookup
// decodes anew into a buffer of its caller's own, so any thread may serve.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellbox {

struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

struct InlineScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct FrontendAssets {
  std::span<const EmbeddedAsset> files;                      // ascending byte order of path
  std::span<const std::string_view> script_hashes;           // ascending byte order
  std::span<const InlineScriptHashes> inline_script_hashes;  // ascending byte order of path
};

// The table generated from `ui` (library quellbox-frontend).
[[nodiscard]] const FrontendAssets& frontend_assets() noexcept;

// The entry stored under exactly `path` (bytes compared, case included), or
// null. Allocates nothing.
[[nodiscard]] const EmbeddedAsset* find_asset(const FrontendAssets& assets, std::string_view path) noexcept;

// The hash sources of the inline scripts of the HTML file at exactly `path`,
// or nothing for a path that is not an HTML file of the table.
[[nodiscard]] std::optional<std::span<const std::string_view>> find_inline_script_hashes(
    const FrontendAssets& assets, std::string_view path) noexcept;

// Decoded output above this is treated as a broken stream: no file of the
// page comes near it, so a stream that claims more is not one of ours.
inline constexpr std::size_t kMaxPlainAsset = 64u << 20;

// The plain bytes of one Brotli stream, or nothing when it does not decode
// (corrupt, truncated, trailing bytes, or larger than `limit`).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream,
                                                                     std::size_t limit = kMaxPlainAsset);

// The shell's asset lookup: `path` is first put into the table's form ("/" as
// separator, exactly one leading "/"); a stored stream that fails to decode
// answers nothing, as a missing file does.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> get_asset(const FrontendAssets& assets, std::string_view path);

// The path of a request of the page's origin as the lookup takes it: one
// trailing "/" removed, then percent-decoded, with bytes that are not valid
// UTF-8 replaced by U+FFFD. An escape that is not two hex digits stays as it is.
[[nodiscard]] std::string decode_request_path(std::string_view request_path);

// Content type by extension: text/html, text/css, text/javascript (modules),
// font/woff2, text/plain, a few image types, else application/octet-stream.
[[nodiscard]] std::string_view content_type_for(std::string_view name) noexcept;

// `policy` with `sources` appended to its script-src directive, after the
// sources already there; a policy without script-src is returned unchanged.
[[nodiscard]] std::string policy_with_script_sources(std::string_view policy,
                                                     std::span<const std::string_view> sources);

struct PageResponse {
  int status = 200;
  std::string name;  // the stored name that answered, without the leading "/"
  std::string_view content_type;
  std::string policy;  // Content-Security-Policy header; empty for non-HTML files
  std::vector<std::uint8_t> body;
};

// Answers one request of the page's own origin: the decoded path, then the
// path + ".html", the path + "/index.html" and finally "index.html"; the first
// that decodes wins. An HTML answer carries `policy` with the module hashes
// and the file's inline-script hashes added to script-src. Only a table
// without the page answers 404.
[[nodiscard]] PageResponse serve_page_request(const FrontendAssets& assets, std::string_view policy,
                                              std::string_view request_path);

}  // namespace quellbox
