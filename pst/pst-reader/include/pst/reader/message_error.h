// Why one stored message could not be read out of its store: no normal
// message under its NID, or its node, subnode map, recipient table or an
// attachment could not be read. Message conversion and the MSG export fail
// with it; the viewer shows its text as its own error, the export writes it
// into its report.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

namespace pst {

class MessageError {
 public:
  // "no message 0x{:X} in this file"
  struct NoMessage {
    std::uint32_t nid;
  };
  // "message 0x{:X} cannot be read: {}"
  struct Unreadable {
    std::string text;
    std::uint32_t nid;
  };

  using Kind = std::variant<NoMessage, Unreadable>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> MessageError(K&& kind)
      : kind_(std::forward<K>(kind)) {}  // NOLINT: a kind is an error

  [[nodiscard]] const Kind& kind() const noexcept { return kind_; }
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
};

std::ostream& operator<<(std::ostream& out, const MessageError& error);

template <class T>
using MessageResult = tl::expected<T, MessageError>;

}  // namespace pst
