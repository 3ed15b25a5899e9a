// One call of a command from the page, as it travels from the transport
// through the origin guard and the dispatcher to its handler.
//
// A call is moved, never copied; whoever holds it last answers it, exactly
// once, with a JSON value (the page's promise resolves) or an error text (it
// rejects). A call that is destroyed unanswered (a task that threw, a
// dropped closure) rejects itself, so the page never waits for ever.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quellbox/outcome.h"
#include "quellbox/unique_function.h"

namespace quellbox::commands {

class App;

// Arguments as parsed: object members held in byte order of their names, a
// repeated name once with its last value.
using Json = nlohmann::json;
// Answers keep their members in the order they are written.
using Answer = nlohmann::ordered_json;

// The body of a call: its JSON value, or the raw bytes of a body that is not
// JSON text. Only reading an argument looks at which.
struct RawBytes {
  std::string bytes;
};
using Payload = std::variant<Json, RawBytes>;

[[nodiscard]] Payload parse_payload(std::string_view body);

// The HTTP request headers that carried the call, in the order received.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> pairs);

  void add(std::string name, std::string value);
  // The first value of `name`, compared without regard to ASCII case.
  [[nodiscard]] const std::string* first(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Answers the page's pending call once. The sink may be called on any
// thread; the transport hops to the main loop itself and writes a value as
// `json_text` (quellbox/json_text.h).
class Responder {
 public:
  using Sink = UniqueFunction<void(Outcome<Answer>)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(Answer value);
  void reject(std::string text);
  [[nodiscard]] bool answered() const noexcept { return !sink_; }

 private:
  void send(Outcome<Answer> reply);
  Sink sink_;
};

// The text a call answers when it is destroyed unanswered.
inline constexpr std::string_view kUnanswered = "the command ended without an answer";

struct CommandCall {
  std::string command;
  Payload payload = Json::object();
  Headers headers;
  std::string web_view;  // label of the web view the call came from
  App* app = nullptr;    // shared states and desktop facilities; outlives every call
  Responder responder;

  void resolve(Answer value) { responder.resolve(std::move(value)); }
  void reject(std::string text) { responder.reject(std::move(text)); }
  // Null when `done` holds, else its error's text.
  void settle(const Outcome<>& done) { done ? resolve(nullptr) : reject(done.error()); }
};

}  // namespace quellbox::commands
