// Events to the page: one named event with a JSON payload, to every web view.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "quellbox/outcome.h"

namespace quellbox {

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Safe from any thread: the implementation makes the JavaScript call on
  // the main thread. A failure is the reason the event could not be sent
  // (no web view, say); what the page does with the event is not seen here.
  // Never call it while holding a lock that the main thread may wait for.
  // The payload travels as `json_text` (json_text.h).
  virtual Outcome<> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace quellbox
