// A request of one of the application's own URI schemes and its answer, as
// plain values, so that a scheme's handler (the message frame's, say) is a
// function from request to response that needs no window to be tried.
// Handlers answer GET requests; no handler is given a request's body.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "commands/command_call.h"

namespace quellbox {

namespace commands {
class App;
}

struct SchemeRequest {
  std::string uri;     // the whole address, "mailview://localhost/?n=..."
  std::string path;    // its path, "/"
  std::string method;  // "GET"
  commands::Headers headers;
  std::string web_view;  // label of the web view that asked
};

struct SchemeResponse {
  int status = 200;
  std::string content_type = "text/html";
  // Sent in this order, after the content type.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using SchemeHandler = SchemeResponse (*)(commands::App& app, const SchemeRequest& request);

// The message frame's document until the viewer serves it: empty, and with
// a policy under which nothing may load or run.
[[nodiscard]] SchemeResponse empty_message_frame(commands::App& app, const SchemeRequest& request);

}  // namespace quellbox
