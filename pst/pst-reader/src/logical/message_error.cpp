/*
 * Turns a MessageError into text: to_string visits the stored kind with one overload per
 * alternative, and the stream operator prints that same string, so the wording of both lives in a
 * single place.
 */
#include "pst/reader/message_error.h"

#include <ostream>

#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;
using text::Hex;

struct Text {
  std::string operator()(const MessageError::NoMessage& e) const {
    return cat("no message 0x", Hex{e.nid}, " in this file");
  }
  std::string operator()(const MessageError::Unreadable& e) const {
    return cat("message 0x", Hex{e.nid}, " cannot be read: ", e.text);
  }
};

}  // namespace

std::string MessageError::to_string() const { return std::visit(Text{}, kind_); }

std::ostream& operator<<(std::ostream& out, const MessageError& error) { return out << error.to_string(); }

}  // namespace pst
