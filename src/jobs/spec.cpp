/*
 * Turns the JSON arguments of a job into a `Spec` and an `Unlock`, or into a text that says why
 * they do not fit. `read_spec` finds the op name, whose place in `kOpNames` is the `Op`; `read_op`
 * pairs that op with a table of fields; `read_variant` walks the object's members against the
 * table and lets `read_field` store each match through a pointer to member. The first failure ends
 * the reading and its text is handed up unchanged. No state is kept between calls.
 */
#include "jobs/spec.h"

#include <limits>

#include "commands/args.h"

namespace quellbox::jobs {

using commands::ArgReader;
using Json = nlohmann::json;

namespace {

using Failure = tl::unexpected<std::string>;

// One field of a variant: where it goes and how it reads. Exactly one of
// the members is set; a text or a list of texts is required.
template <class T>
struct Field {
  std::string_view name;
  // Pointers to members, not to data: the table exists before the struct it fills, and
  // `read_field` applies the pointer to its `out`.
  std::string T::*text = nullptr;
  std::optional<std::string> T::*optional_text = nullptr;
  std::optional<std::uint64_t> T::*optional_u64 = nullptr;
  std::vector<std::string> T::*texts = nullptr;

  [[nodiscard]] bool required() const noexcept { return text != nullptr || texts != nullptr; }
};

// The four makers below let the compiler take T from the member pointer, so that a table's entries
// share one type and fit a std::array. The nulls follow the order in which `Field` declares its
// pointers.
template <class T>
constexpr Field<T> text(std::string_view name, std::string T::*m) {
  return {name, m, nullptr, nullptr, nullptr};
}
template <class T>
constexpr Field<T> optional_text(std::string_view name, std::optional<std::string> T::*m) {
  return {name, nullptr, m, nullptr, nullptr};
}
template <class T>
constexpr Field<T> optional_u64(std::string_view name, std::optional<std::uint64_t> T::*m) {
  return {name, nullptr, nullptr, m, nullptr};
}
template <class T>
constexpr Field<T> texts(std::string_view name, std::vector<std::string> T::*m) {
  return {name, nullptr, nullptr, nullptr, m};
}

std::string field_failure(std::string_view name, std::string_view expected, const Json& value) {
  return "`" + std::string(name) + "`: " + ArgReader::wrong_type(expected, value);
}

// Null counts as a value of the optional kinds and leaves the member empty, as if it were absent;
// for a required text or list it is a wrong type.
template <class T>
Outcome<> read_field(const Field<T>& field, const Json& value, T& out) {
  if (field.text != nullptr) {
    if (!value.is_string()) return Failure(field_failure(field.name, "a string", value));
    out.*field.text = value.get<std::string>();
  } else if (field.optional_text != nullptr) {
    if (value.is_null()) return {};
    if (!value.is_string()) return Failure(field_failure(field.name, "a string or null", value));
    out.*field.optional_text = value.get<std::string>();
  } else if (field.optional_u64 != nullptr) {
    if (value.is_null()) return {};
    auto n = commands::unsigned_value(value, std::numeric_limits<std::uint64_t>::max());
    if (!n) return Failure(field_failure(field.name, "an unsigned 64-bit integer or null", value));
    out.*field.optional_u64 = *n;
  } else {
    if (!value.is_array()) return Failure(field_failure(field.name, "an array of strings", value));
    // Collected apart and moved over at the end, so a bad item leaves `out` as it was.
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const Json& item : value) {
      if (!item.is_string()) return Failure(field_failure(field.name, "an array of strings", item) + " in the array");
      items.push_back(item.get<std::string>());
    }
    out.*field.texts = std::move(items);
  }
  return {};
}

// Two passes, so a wrong type is reported before a missing field: {"op":"repair","out":5} fails on
// `out`, although `source` is missing too. Wrong types come up in the object's member order,
// missing fields in the table's.
template <class T, std::size_t N>
Outcome<Spec> read_variant(const Json& object, const std::array<Field<T>, N>& fields) {
  T out{};
  std::array<bool, N> seen{};
  for (const auto& [name, value] : object.items()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].name != name) continue;
      if (auto r = read_field(fields[i], value, out); !r) return Failure(r.error());
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required() && !seen[i]) return Failure("missing field `" + std::string(fields[i].name) + "`");
  }
  // The variant picks its alternative by the type T, so `op_of` gives back the right op only while
  // `read_op` pairs each op with its own struct.
  return Spec(std::move(out));
}

// Each table lists its fields in the struct's declaration order, since the first required one not
// seen is the one named. A field left out of a table would be skipped in the input and keep its
// default.
Outcome<Spec> read_op(Op op, const Json& object) {
  switch (op) {
    case Op::repair:
      return read_variant(object, std::array{text("source", &RepairSpec::source), text("out", &RepairSpec::out)});
    case Op::split:
      return read_variant(object, std::array{
                                      text("source", &SplitSpec::source),
                                      text("out_dir", &SplitSpec::out_dir),
                                      optional_text("by", &SplitSpec::by),
                                      optional_text("max_size", &SplitSpec::max_size),
                                      optional_u64("max_items", &SplitSpec::max_items),
                                      optional_text("utc_offset", &SplitSpec::utc_offset),
                                      optional_text("name", &SplitSpec::name),
                                  });
    case Op::merge:
      return read_variant(object, std::array{
                                      texts("inputs", &MergeSpec::inputs),
                                      text("out", &MergeSpec::out),
                                      text("folders", &MergeSpec::folders),
                                      optional_text("on_error", &MergeSpec::on_error),
                                      optional_text("name", &MergeSpec::name),
                                  });
    case Op::dedup:
      return read_variant(object, std::array{
                                      text("source", &DedupSpec::source),
                                      text("out", &DedupSpec::out),
                                      text("mode", &DedupSpec::mode),
                                      text("scope", &DedupSpec::scope),
                                  });
    case Op::convert:
      return read_variant(object, std::array{text("source", &ConvertSpec::source), text("out", &ConvertSpec::out)});
    case Op::export_:
      return read_variant(object, std::array{
                                      text("source", &ExportSpec::source),
                                      text("out", &ExportSpec::out),
                                      text("format", &ExportSpec::format),
                                  });
    case Op::import:
      return read_variant(object, std::array{
                                      texts("inputs", &ImportSpec::inputs),
                                      text("out", &ImportSpec::out),
                                      optional_text("name", &ImportSpec::name),
                                  });
  }
  return Failure(std::string("unknown op"));
}

}  // namespace

Outcome<Spec> read_spec(const Json& value) {
  if (!value.is_object()) return Failure(ArgReader::wrong_type("internally tagged enum Spec", value));
  auto op = value.find("op");
  if (op == value.end()) return Failure(std::string("missing field `op`"));
  if (!op->is_string()) return Failure(ArgReader::wrong_type("an op name", *op));
  const auto& name = op->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kOpNames.size(); ++i) {
    // The cast holds only while `kOpNames` and `Op` keep the same order: "merge" stands at index
    // 2, which is `Op::merge`. The match is exact, so "Merge" is unknown.
    if (name == kOpNames[i]) return read_op(static_cast<Op>(i), value);
  }
  std::string reason = "unknown variant `" + name + "`, expected one of ";
  for (std::size_t i = 0; i < kOpNames.size(); ++i) {
    if (i > 0) reason += ", ";
    reason += "`" + std::string(kOpNames[i]) + "`";
  }
  return Failure(reason);
}

// Null and an empty object differ: null gives no `Unlock`, {} gives one without passwords and with
// `remove_password` false. Other members are ignored.
Outcome<std::optional<Unlock>> read_unlock(const Json& value) {
  if (value.is_null()) return std::optional<Unlock>();
  if (!value.is_object()) return Failure(ArgReader::wrong_type("struct Unlock", value));
  Unlock unlock;
  // An absent member keeps its default, but a null one is refused here, unlike the optional fields
  // of a `Spec`.
  if (auto passwords = value.find("passwords"); passwords != value.end()) {
    if (!passwords->is_array()) return Failure(ArgReader::wrong_type("an array of strings", *passwords));
    for (const auto& p : *passwords) {
      // The found value is named by its kind only: a password is never quoted.
      if (!p.is_string()) return Failure(ArgReader::wrong_type("a string in `passwords`", p));
      unlock.passwords.push_back(p.get<std::string>());
    }
  }
  if (auto remove = value.find("remove_password"); remove != value.end()) {
    if (!remove->is_boolean()) return Failure(ArgReader::wrong_type("a boolean", *remove));
    unlock.remove_password = remove->get<bool>();
  }
  return std::optional<Unlock>(std::move(unlock));
}

}  // namespace quellbox::jobs
