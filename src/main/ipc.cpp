/*
 * Holds the decisions of the command channel and of navigation as functions of their arguments,
 * with no shared state. The head check comes first and the size check after it; an empty optional
 * from both means the call may go on. The answer helpers then wrap what the command gave, with
 * status 200 for a value and 400 for an error.
 */
#include "main/ipc.h"

#include "main/run_key.h"

namespace quellbox {
namespace {

IpcAnswer refusal(int status, std::string_view text) { return {status, "text/plain", std::string(text)}; }

bool is_text_body(std::string_view content_type) noexcept {
  // "text/plain" with or without parameters, as fetch() labels a string body.
  constexpr std::string_view kText = "text/plain";
  if (content_type.size() < kText.size()) return false;
  for (std::size_t i = 0; i < kText.size(); ++i) {
    char c = content_type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kText[i]) return false;
  }
  // The character after the type must end it, so "text/plain;charset=UTF-8" passes and
  // "text/plainx" does not.
  return content_type.size() == kText.size() || content_type[kText.size()] == ';' || content_type[kText.size()] == ' ';
}

}  // namespace

std::optional<IpcAnswer> refuse_by_head(const IpcHead& head, std::string_view run_key) {
  if (head.method != "POST") return refusal(405, kRefusedMethod);
  if (!head.origin || *head.origin != kPageOrigin) return refusal(403, kRefusedOrigin);
  // An empty run key refuses each call, so a key that was never set cannot be matched by an empty
  // header.
  if (run_key.empty() || !head.key || !same_key(run_key, *head.key)) return refusal(403, kRefusedKey);
  if (!head.content_type || !is_text_body(*head.content_type)) return refusal(415, kRefusedType);
  return std::nullopt;
}

std::optional<IpcAnswer> refuse_by_size(std::size_t size) {
  if (size > kMaxCallBody) return refusal(413, kRefusedSize);
  return std::nullopt;
}

std::string_view command_name(std::string_view path) noexcept {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

bool within_origin(std::string_view uri, std::string_view origin) noexcept {
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool navigation_allowed(std::string_view uri) noexcept {
  return within_origin(uri, kPageOrigin) || within_origin(uri, kMailviewOrigin) || uri == "about:blank" ||
         uri == "about:srcdoc";
}

std::string address_after_crash(std::string_view uri) {
  if (!within_origin(uri, kPageOrigin)) return {};
  const std::size_t hash = uri.find('#');
  const std::string_view before = uri.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : uri.substr(hash);
  std::string out(before.substr(0, before.find('?')));
  if (out.size() == kPageOrigin.size()) out += '/';
  out += "?after=crash";
  out += fragment;
  return out;
}

IpcAnswer answer_value(std::string json_text) { return {200, "application/json", std::move(json_text)}; }

IpcAnswer answer_error(std::string text) { return {400, "text/plain", std::move(text)}; }

}  // namespace quellbox
