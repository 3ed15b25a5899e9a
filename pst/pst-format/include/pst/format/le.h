// Fixed-width little-endian integers read from bytes the caller has already
// sized; they live in the support library, named here for the format's code.
// Variable-length structures read through `cursor.h` instead.
#pragma once

#include "support/le.h"

namespace pst {

namespace detail {
using support::read_le;
}  // namespace detail

using support::read_u16_le;
using support::read_u32_le;
using support::read_u64_le;
using support::read_u8;

}  // namespace pst
