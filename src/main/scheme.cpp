/*
 * Answers any request with an empty page of status 200 that may load nothing.
 */
#include "main/scheme.h"

namespace quellbox {

SchemeResponse empty_message_frame(commands::App&, const SchemeRequest&) {
  SchemeResponse response;
  response.headers = {{"Content-Security-Policy", "default-src 'none'"}, {"Cache-Control", "no-store"}};
  return response;
}

}  // namespace quellbox
