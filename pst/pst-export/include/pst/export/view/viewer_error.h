// The error of every viewer operation. It never reaches the page as a value,
// only as its text; a carried text (a `PstError`'s "{code}: {message}") is
// written unchanged, so the page can still find a code such as "PST-M008".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <tl/expected.hpp>
#include <variant>

namespace pst {

class ViewerError {
 public:
  // "cannot open this file: {}"
  struct CannotOpen {
    std::string text;
  };
  // "no folder 0x{:X} in this file"
  struct NoFolder {
    std::uint32_t nid;
  };
  // "no message 0x{:X} in this file"
  struct NoMessage {
    std::uint32_t nid;
  };
  // "message 0x{:X} has no attachment {}"
  struct NoAttachment {
    std::uint32_t nid;
    std::uint64_t index;
  };
  // "message 0x{:X} cannot be read: {}"
  struct MessageUnreadable {
    std::string text;
    std::uint32_t nid;
  };

  using Kind = std::variant<CannotOpen, NoFolder, NoMessage, NoAttachment, MessageUnreadable>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> ViewerError(K&& kind)
      : kind_(std::forward<K>(kind)) {}  // NOLINT: a kind is an error

  [[nodiscard]] const Kind& kind() const noexcept { return kind_; }
  template <class K>
  [[nodiscard]] const K* as() const noexcept {
    return std::get_if<K>(&kind_);
  }

  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
};

std::ostream& operator<<(std::ostream& out, const ViewerError& error);

template <class T>
using ViewResult = tl::expected<T, ViewerError>;

}  // namespace pst
