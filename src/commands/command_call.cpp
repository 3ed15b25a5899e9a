#include "commands/command_call.h"

#include "support/ascii.h"

namespace quellbox::commands {

Payload parse_payload(std::string_view body) {
  // The parser keeps its own stack, so deep nesting costs memory, not
  // recursion; parsing failures come back as a discarded value.
  Json value = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return RawBytes{std::string(body)};
  return value;
}

namespace {

using support::ascii_iequal;

}  // namespace

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> pairs) : pairs_(pairs) {}

void Headers::add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }

const std::string* Headers::first(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (ascii_iequal(n, name)) return &v;
  }
  return nullptr;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) send(tl::unexpected(std::string(kUnanswered)));
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) send(tl::unexpected(std::string(kUnanswered)));
}

void Responder::resolve(Answer value) { send(std::move(value)); }

void Responder::reject(std::string text) { send(tl::unexpected(std::move(text))); }

void Responder::send(Outcome<Answer> reply) {
  // Moved out first: a second answer finds no sink and is dropped.
  Sink sink = std::move(sink_);
  sink_ = Sink();
  if (!sink) return;
  try {
    sink(std::move(reply));
  } catch (...) {
    // The transport failed to deliver; nothing here can do better.
  }
}

}  // namespace quellbox::commands
