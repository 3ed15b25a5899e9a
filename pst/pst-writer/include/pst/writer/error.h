// The PST writer's errors, each with its code (PST-X001..PST-X007), which
// the engine that writes files reports as they are.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace pst {

// A table of one kind a line: kept as laid out by hand.
// clang-format off
namespace writer_err {
struct BlockTooLarge { static constexpr std::string_view kCode = "PST-X001"; std::uint64_t size; };
struct StreamTooLarge { static constexpr std::string_view kCode = "PST-X002"; std::uint64_t size; };
struct TooManySubnodes { static constexpr std::string_view kCode = "PST-X003"; std::uint64_t count; };
struct InvalidInput { static constexpr std::string_view kCode = "PST-X004"; std::string detail; };
struct OutputTooLarge { static constexpr std::string_view kCode = "PST-X005"; std::uint64_t limit; };
struct OutputExists { static constexpr std::string_view kCode = "PST-X006"; std::string path; };
struct Failed { static constexpr std::string_view kCode = "PST-X007"; std::string context; std::string detail; };
}  // namespace writer_err
// clang-format on

class WriterError {
 public:
  using Kind =
      std::variant<writer_err::BlockTooLarge, writer_err::StreamTooLarge, writer_err::TooManySubnodes,
                   writer_err::InvalidInput, writer_err::OutputTooLarge, writer_err::OutputExists, writer_err::Failed>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> WriterError(K&& kind)
      : kind_(std::forward<K>(kind)) {}  // NOLINT: a kind is an error

  [[nodiscard]] const Kind& kind() const noexcept { return kind_; }
  // "PST-X001" .. "PST-X007".
  [[nodiscard]] std::string_view code() const noexcept;
  // Code, ": " and message.
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
};

std::ostream& operator<<(std::ostream& out, const WriterError& error);

}  // namespace pst
