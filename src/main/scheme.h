// A request of one of the application's own URI schemes and its answer, as
// plain values, so that a scheme's handler (the message frame's, say) is a
// function from request to response that needs no window to be tried. No
// handler is given a request's body: the shell never reads one.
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
  // In the order sent; "Content-Type" among them gives the content type.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using SchemeHandler = SchemeResponse (*)(commands::App& app, const SchemeRequest& request);

}  // namespace quellbox
