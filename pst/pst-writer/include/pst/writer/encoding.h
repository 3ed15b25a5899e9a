// How the node database writes a block's data: permuted (the format's
// "compressible" encoding, which Outlook writes) or as it is. The store's
// options choose it; the blocks below the store apply it.
#pragma once

#include <cstdint>

namespace pst::writer {

enum class Encoding : std::uint8_t { none, permute };

}  // namespace pst::writer
