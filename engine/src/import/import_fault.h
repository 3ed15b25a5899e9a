// A fault the tests build into a copy of the engine (tests/faulty-engine) to
// show that an import's proof finds a message whose copy differs from what
// was laid out: run on every laid-out message after its digest is taken,
// before it is written, with the message's name in the report. The engine
// itself sets none.
#pragma once

#include <string>

#include "pst/reader/logical.h"

namespace pst::engine {

using ImportFault = void (*)(LogicalTree& message, const std::string& item);
void set_import_fault(ImportFault fault) noexcept;

}  // namespace pst::engine
