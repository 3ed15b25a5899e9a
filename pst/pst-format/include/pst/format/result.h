// Results are values: a `Result<T>` holds a T or the `PstError` that stopped
// the read. No exception crosses a module boundary.
#pragma once

#include <tl/expected.hpp>

#include "pst/format/error.h"

namespace pst {

template <class T>
using Result = tl::expected<T, PstError>;

// `return fail(err::NotPst{});` reads better than spelling tl::unexpected.
template <class Kind>
[[nodiscard]] tl::unexpected<PstError> fail(Kind&& kind) {
  return tl::unexpected<PstError>(PstError(std::forward<Kind>(kind)));
}

}  // namespace pst
