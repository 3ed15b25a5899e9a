// The command channel of the page: `fetch("ipc://localhost/<command>",
// {method: "POST", headers: {"Quellbox-Key": <run key>}, body: <JSON text>})`.
//
// The gate runs on the request's head alone and refuses everything but a POST
// from the page's own origin that carries this run's key and a text body;
// only then is the body read, and at most `kMaxCallBody` bytes of it. Reading
// the body of any other request is not safe: WebKitGTK ends the process when
// a body sent as a Blob is read, and the page's bridge only ever sends text.
// Behind the gate the origin guard and the dispatcher take the call.
//
// Every answer carries Access-Control-Allow-Origin for the page's origin, and
// for no other, so only the page can read what a command answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quellbox {

inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://localhost";
inline constexpr std::string_view kPageUrl = "app://localhost/index.html";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";
inline constexpr std::string_view kMailviewScheme = "mailview";
inline constexpr std::string_view kMailviewOrigin = "mailview://localhost";
inline constexpr std::string_view kKeyHeader = "Quellbox-Key";
inline constexpr std::size_t kMaxCallBody = 64u << 20;

// What the gate looks at: the method, the URI's path and three headers
// (absent headers are nullopt, which differs from an empty value).
struct IpcHead {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> key;
  std::optional<std::string_view> content_type;
};

struct IpcAnswer {
  int status = 200;
  std::string_view content_type = "application/json";
  std::string body;
};

// The refusal of a call whose head does not pass, or nothing.
[[nodiscard]] std::optional<IpcAnswer> refuse_by_head(const IpcHead& head, std::string_view run_key);

// The refusal of a body of `size` bytes, or nothing.
[[nodiscard]] std::optional<IpcAnswer> refuse_by_size(std::size_t size);

// The command named by the path "/<command>": the text after the first "/",
// taken as it stands (command names are plain lower snake case, so an
// escaped or empty name simply names no command).
[[nodiscard]] std::string_view command_name(std::string_view path) noexcept;

// The answers of a command: its JSON result, or its error text.
[[nodiscard]] IpcAnswer answer_value(std::string json_text);
[[nodiscard]] IpcAnswer answer_error(std::string text);

// Whether `uri` belongs to `origin` ("app://localhost"): the origin itself,
// or it followed by "/", "?" or "#". "app://localhost.evil/" does not.
[[nodiscard]] bool within_origin(std::string_view uri, std::string_view origin) noexcept;

// Where the web view may navigate, in any frame: the page's own origin, the
// message frame, and the blank and srcdoc documents of frames. Everything
// else (a dropped file, a link to the web) stays where it is; the page opens
// the maker's site through `open_site` instead.
[[nodiscard]] bool navigation_allowed(std::string_view uri) noexcept;

// The address to load the page at after its web process died: `uri` with
// its query replaced by "after=crash" and its fragment (where the reader
// was) kept; empty when `uri` is not an address of the page.
[[nodiscard]] std::string address_after_crash(std::string_view uri);

// The texts of the refusals.
inline constexpr std::string_view kRefusedMethod = "refused: a command is called with POST";
inline constexpr std::string_view kRefusedOrigin = "refused: the call does not come from the page";
inline constexpr std::string_view kRefusedKey = "refused: the call does not carry the key of this run";
inline constexpr std::string_view kRefusedType = "refused: the arguments of a call travel as JSON text";
inline constexpr std::string_view kRefusedSize = "refused: the arguments of a call are larger than 64 MiB";
inline constexpr std::string_view kRefusedUnreadable = "refused: the arguments of the call could not be read";

}  // namespace quellbox
