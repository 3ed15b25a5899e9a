/*
 * Reads typed arguments out of a call's JSON payload and keeps the first problem as the text to
 * reject the call with. Each getter looks its key up through `find`, checks the type and returns
 * an empty, false or zero value on failure, so a handler can read several arguments in a row. It
 * must then call `reject_if_failed` before using them, since those values look like real ones.
 */
#include "commands/args.h"

#include <limits>

#include "commands/shell_texts.h"

namespace quellbox::commands {
namespace {

std::string_view kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer: return value.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number with a fraction or an exponent";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "raw bytes";
  }
}

}  // namespace

// Accepts signed and unsigned JSON integers alike if they are not negative; a float such as 5.0 is
// refused although it is whole. A value equal to `max` passes.
std::optional<std::uint64_t> unsigned_value(const Json& value, std::uint64_t max) {
  std::uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (n > max) return std::nullopt;
  return n;
}

// A payload of another kind is not reported here but by the first lookup. `object_` points into
// the call, which must outlive the reader.
ArgReader::ArgReader(const CommandCall& call) : command_(call.command) {
  if (const Json* json = std::get_if<Json>(&call.payload); json != nullptr && json->is_object()) object_ = json;
}

std::string ArgReader::wrong_type(std::string_view expected, const Json& value) {
  std::string reason = "expected ";
  reason.append(expected);
  reason.append(", found ");
  reason.append(kind_of(value));
  return reason;
}

void ArgReader::fail(std::string_view key, std::string reason) {
  if (!failure_) failure_ = argument_text(command_, key, reason);
}

// Null means a recorded failure or, when `required` is false, an absent key. After one failure
// later keys are not examined, so the first reason stands.
const Json* ArgReader::find(std::string_view key, bool required) {
  if (failed()) return nullptr;
  if (object_ == nullptr) {
    fail(key, "the arguments are not a JSON object");
    return nullptr;
  }
  auto it = object_->find(key);
  if (it == object_->end()) {
    if (required) fail(key, "missing required key `" + std::string(key) + "`");
    return nullptr;
  }
  return &*it;
}

bool ArgReader::reject_if_failed(CommandCall& call) {
  if (!failure_) return false;
  call.reject(*failure_);
  return true;
}

std::string ArgReader::string(std::string_view key) {
  const Json* value = find(key, true);
  if (value == nullptr) return {};
  if (!value->is_string()) {
    fail(key, wrong_type("a string", *value));
    return {};
  }
  return value->get<std::string>();
}

std::optional<std::string> ArgReader::optional_string(std::string_view key) {
  const Json* value = find(key, false);
  // An absent key and an explicit null both read as no value, while an empty string counts as one.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    fail(key, wrong_type("a string or null", *value));
    return std::nullopt;
  }
  return value->get<std::string>();
}

bool ArgReader::boolean(std::string_view key) {
  const Json* value = find(key, true);
  if (value == nullptr) return false;
  if (!value->is_boolean()) {
    fail(key, wrong_type("a boolean", *value));
    return false;
  }
  return value->get<bool>();
}

std::uint32_t ArgReader::u32(std::string_view key) {
  const Json* value = find(key, true);
  if (value == nullptr) return 0;
  auto n = unsigned_value(*value, std::numeric_limits<std::uint32_t>::max());
  if (!n) {
    // For 4294967296 the kind alone would read "expected an unsigned 32-bit integer, found an
    // integer", so integers get a text about range; -1 gets it too.
    fail(key, value->is_number_integer() || value->is_number_unsigned()
                  ? "expected an unsigned 32-bit integer, found an integer out of range"
                  : wrong_type("an unsigned 32-bit integer", *value));
    return 0;
  }
  return static_cast<std::uint32_t>(*n);
}

std::uint64_t ArgReader::u64(std::string_view key) {
  const Json* value = find(key, true);
  if (value == nullptr) return 0;
  auto n = unsigned_value(*value, std::numeric_limits<std::uint64_t>::max());
  if (!n) {
    fail(key, wrong_type("an unsigned integer", *value));
    return 0;
  }
  return *n;
}

std::vector<std::string> ArgReader::strings(std::string_view key) {
  const Json* value = find(key, true);
  if (value == nullptr) return {};
  if (!value->is_array()) {
    fail(key, wrong_type("an array of strings", *value));
    return {};
  }
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Json& item : *value) {
    if (!item.is_string()) {
      // One wrong item fails the whole argument: `["a", 5]` reports "found an integer in the
      // array" and drops the strings collected so far.
      fail(key, wrong_type("an array of strings", item) + " in the array");
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace quellbox::commands
