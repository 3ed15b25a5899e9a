#include "embed.h"

#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "support/ascii.h"
#include "support/base64.h"
#include "support/sha256.h"

namespace quellbox::embed {
namespace {

namespace fs = std::filesystem;

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

bool has_dot_component(const fs::path& relative) {
  return std::any_of(relative.begin(), relative.end(),
                     [](const fs::path& part) { return !part.empty() && part.native().front() == '.'; });
}

}  // namespace

std::vector<SourceFile> collect(const fs::path& folder) {
  std::vector<SourceFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = entry.path().lexically_relative(folder);
    if (has_dot_component(relative)) continue;
    if (relative == "README.md") continue;  // the folder's notes for its developers, not a file of the page
    files.push_back({"/" + relative.generic_string(), read_file(entry.path())});
  }
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.served_path < b.served_path; });
  return files;
}

std::string script_hash_source(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised.push_back(text[i]);
  }
  const auto digest =
      support::Sha256::of({reinterpret_cast<const std::uint8_t*>(normalised.data()), normalised.size()});
  return "'sha256-" + support::base64_encode(digest) + "'";
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
  // A scanner, not a parser: the page is ours, and this only has to notice an
  // inline script that would otherwise be refused by the policy at run time.
  const std::string lower = support::ascii_lower(html);
  std::vector<std::string> hashes;
  std::size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = lower.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string_view tag = std::string_view(lower).substr(pos, tag_end - pos);
    const std::size_t close = lower.find("</script", tag_end);
    const std::size_t content_end = close == std::string::npos ? lower.size() : close;
    const bool external = tag.find(" src=") != std::string_view::npos || tag.find("\tsrc=") != std::string_view::npos ||
                          tag.find("\nsrc=") != std::string_view::npos;
    if (!external) hashes.push_back(script_hash_source(html.substr(tag_end + 1, content_end - tag_end - 1)));
    pos = content_end;
  }
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

std::vector<std::uint8_t> compress(std::string_view served_path, const std::vector<std::uint8_t>& bytes) {
  const BrotliEncoderMode mode = ends_with(served_path, ".woff2") ? BROTLI_MODE_FONT
                                 : ends_with(served_path, ".png") || ends_with(served_path, ".ico")
                                     ? BROTLI_MODE_GENERIC
                                     : BROTLI_MODE_TEXT;
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;  // the bound is 0 only when it would overflow
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(), bytes.data(), &size,
                             out.data())) {
    throw std::runtime_error("Brotli could not compress " + std::string(served_path));
  }
  out.resize(size);
  return out;
}

Embedding embed(const std::vector<SourceFile>& files) {
  Embedding result;
  for (const SourceFile& file : files) {
    const std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    result.files.push_back({file.served_path, compress(file.served_path, file.bytes)});
    if (file.served_path.starts_with("/js/") && ends_with(file.served_path, ".js")) {
      result.script_hashes.push_back(script_hash_source(text));
    }
    if (ends_with(file.served_path, ".html")) {
      result.inline_script_hashes.push_back({file.served_path, inline_script_hashes(text)});
    }
  }
  std::sort(result.files.begin(), result.files.end(),
            [](const EmbeddedEntry& a, const EmbeddedEntry& b) { return a.served_path < b.served_path; });
  std::sort(result.script_hashes.begin(), result.script_hashes.end());
  std::sort(result.inline_script_hashes.begin(), result.inline_script_hashes.end(),
            [](const InlineHashList& a, const InlineHashList& b) { return a.served_path < b.served_path; });
  return result;
}

namespace {

// A C++ string literal holding `text` exactly; paths and hash sources are
// printable ASCII, but anything else is escaped octally all the same.
std::string literal(std::string_view text) {
  std::ostringstream out;
  out << '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '?') {
      out << '\\' << c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out << c;
    } else {
      out << '\\' << static_cast<char>('0' + ((byte >> 6) & 7)) << static_cast<char>('0' + ((byte >> 3) & 7))
          << static_cast<char>('0' + (byte & 7));
    }
  }
  out << '"';
  return out.str();
}

}  // namespace

std::string generate_source(const Embedding& embedding) {
  std::ostringstream out;
  out << "// Generated by tools/embed-assets from the folder ui. Do not edit.\n"
         "#include \"main/assets.h\"\n\n"
         "namespace quellbox {\nnamespace {\n\n";
  for (std::size_t i = 0; i < embedding.files.size(); ++i) {
    const auto& bytes = embedding.files[i].brotli;
    out << "// " << embedding.files[i].served_path << "\n";
    out << "constexpr std::uint8_t kFile" << i << "[" << std::max<std::size_t>(bytes.size(), 1) << "] = {";
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      out << (j % 24 == 0 ? "\n  " : "") << static_cast<unsigned>(bytes[j]) << ',';
    }
    out << "\n};\n";
  }
  out << "\nconstexpr EmbeddedAsset kFiles[] = {\n";
  for (std::size_t i = 0; i < embedding.files.size(); ++i) {
    out << "  {" << literal(embedding.files[i].served_path) << ", std::span<const std::uint8_t>(kFile" << i << ", "
        << embedding.files[i].brotli.size() << ")},\n";
  }
  out << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const std::string& hash : embedding.script_hashes) out << "  " << literal(hash) << ",\n";
  out << "  \"\"};  // the last element only keeps the array from being empty\n\n";
  for (std::size_t i = 0; i < embedding.inline_script_hashes.size(); ++i) {
    out << "constexpr std::string_view kInline" << i << "[] = {";
    for (const std::string& hash : embedding.inline_script_hashes[i].hashes) out << literal(hash) << ", ";
    out << "\"\"};\n";
  }
  out << "\nconstexpr InlineScriptHashes kInlineHashes[] = {\n";
  for (std::size_t i = 0; i < embedding.inline_script_hashes.size(); ++i) {
    out << "  {" << literal(embedding.inline_script_hashes[i].served_path)
        << ", std::span<const std::string_view>(kInline" << i << ", " << embedding.inline_script_hashes[i].hashes.size()
        << ")},\n";
  }
  out << "  {\"\", {}}};\n\n"
         "constexpr FrontendAssets kAssets{\n"
      << "  std::span<const EmbeddedAsset>(kFiles, " << embedding.files.size() << "),\n"
      << "  std::span<const std::string_view>(kScriptHashes, " << embedding.script_hashes.size() << "),\n"
      << "  std::span<const InlineScriptHashes>(kInlineHashes, " << embedding.inline_script_hashes.size() << ")};\n\n"
      << "}  // namespace\n\n"
         "const FrontendAssets& frontend_assets() noexcept { return kAssets; }\n\n"
         "}  // namespace quellbox\n";
  return out.str();
}

}  // namespace quellbox::embed
