/*
 * Gives a writer error its code and its text. The code comes from the type of the kind held, the
 * message from a visitor over its values, and to_string joins the two for the stream operator as
 * well.
 */
#include "pst/writer/error.h"

#include <ostream>

#include "pst/format/text.h"

namespace pst {
namespace {

using text::cat;

// A new kind in the variant needs an overload here and a kCode of its own, or the visits below do
// not compile.
struct WriterMessage {
  std::string operator()(const writer_err::BlockTooLarge& e) const {
    return cat("block of ", e.size, " bytes exceeds 8176");
  }
  std::string operator()(const writer_err::StreamTooLarge& e) const {
    return cat("data stream too large (", e.size, ")");
  }
  std::string operator()(const writer_err::TooManySubnodes& e) const {
    return cat(e.count, " subnodes exceed 173,400");
  }
  std::string operator()(const writer_err::InvalidInput& e) const { return cat("invalid input: ", e.detail); }
  std::string operator()(const writer_err::OutputTooLarge& e) const {
    return cat("output would exceed ", e.limit, " bytes (in-memory writer limit)");
  }
  std::string operator()(const writer_err::OutputExists& e) const {
    return cat(e.path, " exists; refusing to overwrite");
  }
  std::string operator()(const writer_err::Failed& e) const { return cat(e.context, ": ", e.detail); }
};

}  // namespace

std::string_view WriterError::code() const noexcept {
  // The argument is a const reference, so its type is decayed before the static kCode can be
  // named.
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::kCode; }, kind_);
}

std::string WriterError::to_string() const { return cat(code(), ": ", std::visit(WriterMessage{}, kind_)); }

std::ostream& operator<<(std::ostream& out, const WriterError& error) { return out << error.to_string(); }

}  // namespace pst
