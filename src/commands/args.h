// Reading a call's arguments by key, in the order of the command table.
//
// The first missing or mistyped argument is kept; every read after it gives
// a default value and changes nothing, so a handler reads all its arguments
// and then checks once:
//
//   ArgReader args(call);
//   auto what = args.string("what");
//   auto multiple = args.boolean("multiple");
//   if (args.reject_if_failed(call)) return;
//
// Keys a command does not read are ignored. A payload that is not a JSON
// object fails the first read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_call.h"
#include "quellbox/outcome.h"

namespace quellbox::commands {

class ArgReader {
 public:
  explicit ArgReader(const CommandCall& call);

  std::string string(std::string_view key);
  // A missing key and null both give none.
  std::optional<std::string> optional_string(std::string_view key);
  bool boolean(std::string_view key);
  std::uint32_t u32(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::vector<std::string> strings(std::string_view key);

  // A reader of its own for a structured argument: `read(value, out)` fills
  // `out` from a present value or says why it cannot. A missing key is the
  // missing-argument failure when `required`, else a default `T`.
  template <class T, class Read>
  T custom(std::string_view key, bool required, Read read) {
    T out{};
    const Json* value = find(key, required);
    if (value == nullptr) return out;
    Outcome<> r = read(*value, out);
    if (!r) fail(key, r.error());
    return out;
  }

  [[nodiscard]] bool failed() const noexcept { return failure_.has_value(); }
  // Answers the call with the first failure; true when there was one.
  [[nodiscard]] bool reject_if_failed(CommandCall& call);

  // "expected {expected}, found {what value is}"
  [[nodiscard]] static std::string wrong_type(std::string_view expected, const Json& value);

 private:
  const Json* find(std::string_view key, bool required);
  void fail(std::string_view key, std::string reason);

  std::string_view command_;
  const Json* object_ = nullptr;  // none: the payload is not a JSON object
  std::optional<std::string> failure_;
};

// Whether a JSON value is an integer written without sign, fraction or
// exponent that fits in `max`.
[[nodiscard]] std::optional<std::uint64_t> unsigned_value(const Json& value, std::uint64_t max);

}  // namespace quellbox::commands
