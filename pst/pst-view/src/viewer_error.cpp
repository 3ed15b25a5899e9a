/*
 * Turns a viewer error into its text by visiting the kind it holds; the stream operator prints
 * that same text.
 */
#include "pst/view/viewer_error.h"

#include <ostream>

#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;
using text::Hex;

// Every kind needs an overload here, or the visit does not compile. The two message kinds borrow
// the wording of MessageError, so both error types read alike.
struct Text {
  std::string operator()(const ViewerError::CannotOpen& e) const { return cat("cannot open this file: ", e.text); }
  std::string operator()(const ViewerError::NoFolder& e) const {
    return cat("no folder 0x", Hex{e.nid}, " in this file");
  }
  std::string operator()(const ViewerError::NoMessage& e) const { return MessageError(e).to_string(); }
  std::string operator()(const ViewerError::NoAttachment& e) const {
    return cat("message 0x", Hex{e.nid}, " has no attachment ", e.index);
  }
  std::string operator()(const ViewerError::MessageUnreadable& e) const { return MessageError(e).to_string(); }
};

}  // namespace

std::string ViewerError::to_string() const { return std::visit(Text{}, kind_); }

std::ostream& operator<<(std::ostream& out, const ViewerError& error) { return out << error.to_string(); }

}  // namespace pst
