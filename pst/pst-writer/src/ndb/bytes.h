// Little-endian fields into byte buffers the writer builds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/le.h"

namespace pst::writer {

using Bytes = std::vector<std::uint8_t>;

using support::append_le;
using support::put_le;
using support::put_u16;
using support::put_u32;
using support::put_u64;

}  // namespace pst::writer
