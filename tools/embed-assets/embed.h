// Build-time embedding of the page's folder: every file becomes one Brotli
// stream under its served path, every script module adds a hash source to the
// page's content security policy, and the result is written as C++ source
// that `src/main/assets.h` describes.
//
// Served path: "/" + the file's path inside the folder, "/" between folders
// ("/index.html", "/js/bridge.js"). Hash source: "'sha256-" + the standard,
// padded Base64 of SHA-256 over the text with every CR LF made LF + "'"
// (53 characters), so a module hashes the same with either line end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quellbox::embed {

struct SourceFile {
  std::string served_path;
  std::vector<std::uint8_t> bytes;
};

struct EmbeddedEntry {
  std::string served_path;
  std::vector<std::uint8_t> brotli;
};

struct InlineHashList {
  std::string served_path;
  std::vector<std::string> hashes;
};

struct Embedding {
  std::vector<EmbeddedEntry> files;                  // ascending byte order of the path
  std::vector<std::string> script_hashes;            // ascending byte order of the text
  std::vector<InlineHashList> inline_script_hashes;  // one per HTML file, by path
};

// Every regular file below `folder` (dot-files such as editor leftovers, and
// the folder's own README.md, are skipped), in ascending order of the served path. Throws on a read error:
// this runs inside the build, where a loud stop is the right answer.
[[nodiscard]] std::vector<SourceFile> collect(const std::filesystem::path& folder);

[[nodiscard]] std::string script_hash_source(std::string_view text);

// Hash sources of the inline scripts of an HTML text: the content of every
// <script> element without a src attribute (an empty one counts too).
[[nodiscard]] std::vector<std::string> inline_script_hashes(std::string_view html);

// One Brotli stream at the highest quality; the mode follows the file's kind.
[[nodiscard]] std::vector<std::uint8_t> compress(std::string_view served_path, const std::vector<std::uint8_t>& bytes);

[[nodiscard]] Embedding embed(const std::vector<SourceFile>& files);

// C++ source defining `quellbox::frontend_assets()`.
[[nodiscard]] std::string generate_source(const Embedding& embedding);

}  // namespace quellbox::embed
