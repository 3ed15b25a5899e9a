// The answers of the shell's URI schemes. Every request is answered on the
// main thread; a command answered later (a task) hops back to it first.
#include <string>

#include "commands/shell_texts.h"
#include "main/assets.h"
#include "main/ipc.h"
#include "quellbox/gtk/gobject.h"
#include "window/shell.h"

namespace quellbox::shell {
namespace {

using gtk::GObjectPtr;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An absent header gives nothing, which stays distinct from one sent empty. The view points into
// the storage of the headers, so it must not outlive them.
std::optional<std::string_view> header(SoupMessageHeaders* headers, const char* name) {
  const char* value = headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

commands::Headers all_headers(SoupMessageHeaders* headers) {
  commands::Headers out;
  if (headers == nullptr) return out;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&it, &name, &value)) out.add(name, value);
  return out;
}

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, const HeaderList& headers,
            std::string body) {
  // The stream can be read after this function has returned, so the body moves to a heap string
  // that the GBytes borrows without a copy; its free function deletes the string once the last
  // reference to the bytes goes.
  auto* owned = new std::string(std::move(body));
  const auto size = static_cast<gint64>(owned->size());
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference to the bytes, so only ours ends here.
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appending keeps repeated names as separate headers, in the order given.
  for (const auto& [name, value] : headers) soup_message_headers_append(out, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), out);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Commands have a scheme of their own, so a call from the page is cross-origin; without the
// allowed origin its script could not read the answer. Refusals need it as much as results do,
// which is why all command answers pass through finish_command.
const HeaderList& command_headers() {
  static const HeaderList headers = {{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
                                     {"Cache-Control", "no-store"}};
  return headers;
}

void finish_command(WebKitURISchemeRequest* request, IpcAnswer answer) {
  finish(request, answer.status, answer.content_type, command_headers(), std::move(answer.body));
}

// Stops as soon as more than kMaxCallBody bytes have come, so a larger body
// is refused without being held whole.
tl::expected<std::string, IpcAnswer> read_body(WebKitURISchemeRequest* request) {
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  // A request without a body counts as an empty one, not as a failure.
  if (!stream) return body;
  char piece[64 * 1024];
  for (;;) {
    GError* raw = nullptr;
    const gssize got = g_input_stream_read(stream.get(), piece, sizeof piece, nullptr, &raw);
    gtk::GErrorPtr error(raw);
    if (got < 0) return tl::unexpected(IpcAnswer{400, "text/plain", std::string(kRefusedUnreadable)});
    if (got == 0) return body;
    body.append(piece, static_cast<std::size_t>(got));
    // The size is checked after each piece, so what is held passes the limit by at most one piece,
    // 65,536 bytes.
    if (auto refused = refuse_by_size(body.size())) return tl::unexpected(std::move(*refused));
  }
}

// A missing path is taken as "/". Otherwise the view borrows from the request and is good only
// while that lives.
std::string_view path_of(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  return path != nullptr ? std::string_view(path) : std::string_view("/");
}

}  // namespace

void Shell::answer_page(WebKitURISchemeRequest* request) {
  // A request of the page's origin never has its body read; another host of
  // the scheme is another origin, which the shell does not serve.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !within_origin(uri, kPageOrigin)) {
    finish(request, 404, "text/plain", {}, "not found");
    return;
  }
  PageResponse page = serve_page_request(context_.assets, context_.content_security_policy, path_of(request));
  HeaderList headers;
  // A page answer without a policy gets no policy header at all, rather than an empty one.
  if (!page.policy.empty()) headers.emplace_back("Content-Security-Policy", std::move(page.policy));
  finish(request, page.status, page.content_type, headers, std::string(page.body.begin(), page.body.end()));
}

void Shell::answer_command(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // Only the head is gathered here, as views into the request, so a call can be refused before any
  // of its body is read.
  const IpcHead head{method != nullptr ? method : "", path_of(request), header(headers, "Origin"),
                     header(headers, std::string(kKeyHeader).c_str()), header(headers, "Content-Type")};
  if (auto refused = refuse_by_head(head, run_key_)) {
    finish_command(request, std::move(*refused));
    return;
  }
  // A foreign host and a shell without a handler get the same error text as an unknown command,
  // also before the body is read.
  if (uri == nullptr || !within_origin(uri, kIpcOrigin) || command_handler_ == nullptr) {
    finish_command(request, answer_error(commands::unknown_command_text(command_name(head.path))));
    return;
  }
  auto body = read_body(request);
  if (!body) {
    finish_command(request, std::move(body.error()));
    return;
  }

  commands::CommandCall call;
  call.command = std::string(command_name(head.path));
  call.payload = commands::parse_payload(*body);
  call.headers = all_headers(headers);
  // The shell has a single web view, so the label of the main window names the caller.
  call.web_view = std::string(context_.main_window.label);
  call.app = app_.get();
  // The request is answered once, on the main thread; the reference taken
  // here is released there, with the answer.
  g_object_ref(request);
  // The responder may run on another thread after this function has returned, so it captures plain
  // pointers and no local by reference; the desktop that owns the main thread object must still
  // exist then.
  MainThread* main = &desktop_->main;
  call.responder = commands::Responder([request, main](Outcome<commands::Answer> reply) {
    // Text that is not valid UTF-8 would make the dump throw; with this handler the bad bytes
    // become replacement characters and the page still gets its answer.
    IpcAnswer answer = reply ? answer_value(reply->dump(-1, ' ', false, commands::Answer::error_handler_t::replace))
                             : answer_error(std::move(reply.error()));
    // This must run exactly once: it moves the answer out and gives up the reference that keeps
    // the request alive.
    auto send = [request, answer = std::move(answer)]() mutable {
      finish_command(request, std::move(answer));
      g_object_unref(request);
    };
    // WebKit objects belong to the main thread. A command that answers at once there is finished
    // before the handler returns; an answer from any other thread is queued for the loop.
    if (main->is_main_thread()) {
      send();
    } else {
      main->post(std::move(send));
    }
  });
  command_handler_(std::move(call));
}

void Shell::answer_custom(const CustomScheme& scheme, WebKitURISchemeRequest* request) {
  SchemeRequest plain;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  plain.uri = uri != nullptr ? uri : "";
  plain.path = std::string(path_of(request));
  plain.method = method != nullptr ? method : "GET";
  plain.headers = all_headers(webkit_uri_scheme_request_get_http_headers(request));
  plain.web_view = std::string(context_.main_window.label);
  // The handler runs here on the main thread, so the window stands still until it returns.
  SchemeResponse response = scheme.handler(*app_, plain);

  // Used when the handler names no content type.
  std::string content_type = "application/octet-stream";
  HeaderList headers;
  for (auto& [name, value] : response.headers) {
    // Header names ignore case, so "content-type" is found too. It is taken out of the list
    // because finish sets the type separately; if several are given, the last wins.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      content_type = std::move(value);
    } else {
      headers.emplace_back(std::move(name), std::move(value));
    }
  }
  finish(request, response.status, content_type, headers, std::move(response.body));
}

}  // namespace quellbox::shell
