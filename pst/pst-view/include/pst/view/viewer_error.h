// The error of every viewer operation. It never reaches the page as a value,
// only as its text; a carried text (a `PstError`'s "{code}: {message}") is
// written unchanged, so the page can still find a code such as "PST-M008".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "pst/reader/message_error.h"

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
  // The message's own errors, as message conversion gives them.
  using NoMessage = MessageError::NoMessage;
  using MessageUnreadable = MessageError::Unreadable;
  // "message 0x{:X} has no attachment {}"
  struct NoAttachment {
    std::uint32_t nid;
    std::uint64_t index;
  };
  using Kind = std::variant<CannotOpen, NoFolder, NoMessage, NoAttachment, MessageUnreadable>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> ViewerError(K&& kind)
      : kind_(std::forward<K>(kind)) {}  // NOLINT: a kind is an error
  // A message that could not be read is the viewer's error as it stands.
  ViewerError(const MessageError& error)  // NOLINT: the same error
      : kind_(std::visit([](const auto& kind) -> Kind { return kind; }, error.kind())) {}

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
