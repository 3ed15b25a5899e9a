/*
 * Turns a request path into a page answer. serve_page_request decodes the path and tries a short
 * list of names; get_asset brings each into the table's form, finds its entry by binary search and
 * unpacks the stream. A failed lookup and a failed decode both give an empty optional, which moves
 * the search on to the next name. An HTML answer also gets the policy, widened by hashes from the
 * same tables.
 */
#include "main/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "support/ascii.h"
#include "support/utf8.h"

namespace quellbox {
namespace {

using support::hex_value;

// The binary search relies on ascending byte order; in an unsorted table an entry that is present
// could be missed. lower_bound may stop at a different path or at the end, so equality is checked
// before an address is given out.
template <class Entry>
const Entry* find_by_path(std::span<const Entry> entries, std::string_view path) noexcept {
  const auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                   [](const Entry& entry, std::string_view key) { return entry.path < key; });
  return it != entries.end() && it->path == path ? &*it : nullptr;
}

bool ends_with(std::string_view text, std::string_view tail) noexcept {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

const EmbeddedAsset* find_asset(const FrontendAssets& assets, std::string_view path) noexcept {
  return find_by_path(assets.files, path);
}

std::optional<std::span<const std::string_view>> find_inline_script_hashes(const FrontendAssets& assets,
                                                                           std::string_view path) noexcept {
  const InlineScriptHashes* entry = find_by_path(assets.inline_script_hashes, path);
  if (entry == nullptr) return std::nullopt;
  return entry->hashes;
}

std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream, std::size_t limit) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(std::min(stream.size(), limit));
  std::array<std::uint8_t, 4096> piece;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  for (;;) {
    std::uint8_t* next_out = piece.data();
    std::size_t available_out = piece.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    const std::size_t produced = piece.size() - available_out;
    // The output never grows past the limit, so the subtraction cannot wrap. With a limit of 5000,
    // a first piece of 4096 leaves 904, and a second piece of 905 bytes is refused before it is
    // copied.
    if (produced > limit - out.size()) return std::nullopt;
    out.insert(out.end(), piece.data(), piece.data() + produced);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input is already given
      case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> get_asset(const FrontendAssets& assets, std::string_view path) {
  std::string normalised = "/";
  normalised.reserve(path.size() + 1);
  for (const char c : path.substr(std::min(path.find_first_not_of("/\\"), path.size()))) {
    normalised.push_back(c == '\\' ? '/' : c);
  }
  const EmbeddedAsset* entry = find_asset(assets, normalised);
  if (entry == nullptr) return std::nullopt;
  return decode_brotli(entry->brotli);
}

std::string decode_request_path(std::string_view request_path) {
  // Cut before decoding, so an escaped "%2F" at the end stays. A lone "/" becomes empty, which
  // serve_page_request answers with index.html.
  if (ends_with(request_path, "/")) request_path.remove_suffix(1);
  std::string bytes;
  bytes.reserve(request_path.size());
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the end is copied as it is. "%41" gives 4
    // * 16 + 1 = 65, the letter A.
    if (request_path[i] == '%' && i + 2 < request_path.size()) {
      const int high = hex_value(request_path[i + 1]);
      const int low = hex_value(request_path[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(request_path[i]);
  }
  // Runs on the joined bytes, because one character may span several escapes, as "%C3%A9" does.
  return support::decode_utf8_lossy(bytes);
}

// Case counts, so "A.PNG" gets the fallback. No listed extension is the tail of another, so their
// order does not matter.
std::string_view content_type_for(std::string_view name) noexcept {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},   {".css", "text/css"},     {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".woff2", "font/woff2"}, {".txt", "text/plain"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".ico", "image/x-icon"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (ends_with(name, extension)) return type;
  }
  return "application/octet-stream";
}

std::string policy_with_script_sources(std::string_view policy, std::span<const std::string_view> sources) {
  std::string out(policy);
  // Find the directive by name at the start of the policy or after a ";".
  std::size_t start = 0;
  for (;;) {
    start = out.find("script-src", start);
    if (start == std::string::npos) return out;
    const std::size_t before = out.find_last_not_of(' ', start == 0 ? 0 : start - 1);
    const bool at_directive = start == 0 || before == std::string::npos || out[before] == ';';
    const std::size_t after = start + std::string_view("script-src").size();
    // A longer name such as "script-src-elem" fails here on its "-", and the search goes on behind
    // the match.
    if (at_directive && (after == out.size() || out[after] == ' ' || out[after] == ';')) break;
    start = after;
  }
  std::size_t end = out.find(';', start);
  if (end == std::string::npos) end = out.size();
  std::string added;
  for (const std::string_view source : sources) {
    if (source.empty()) continue;
    added += ' ';
    added += source;
  }
  out.insert(end, added);
  return out;
}

PageResponse serve_page_request(const FrontendAssets& assets, std::string_view policy, std::string_view request_path) {
  std::string name = decode_request_path(request_path);
  if (name.empty()) {
    name = "index.html";
  } else if (name.front() == '/') {
    name.erase(0, 1);
  }
  // The name "help" tries "help", "help.html" and "help/index.html"; an unknown path thus ends at
  // index.html with status 200.
  const std::string candidates[] = {name, name + ".html", name + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    std::optional<std::vector<std::uint8_t>> body = get_asset(assets, candidate);
    if (!body) continue;
    PageResponse response;
    response.name = candidate;
    response.content_type = content_type_for(candidate);
    response.body = std::move(*body);
    if (ends_with(candidate, ".html")) {
      std::vector<std::string_view> sources(assets.script_hashes.begin(), assets.script_hashes.end());
      // The table's keys start with "/", the candidates do not. The joined key is needed only for
      // the lookup, as the returned span views the table.
      if (const auto own = find_inline_script_hashes(assets, "/" + candidate)) {
        sources.insert(sources.end(), own->begin(), own->end());
      }
      response.policy = policy_with_script_sources(policy, sources);
    }
    return response;
  }
  PageResponse missing;
  missing.status = 404;
  missing.content_type = "text/plain";
  const std::string_view text = "not found";
  missing.body.assign(text.begin(), text.end());
  return missing;
}

}  // namespace quellbox
