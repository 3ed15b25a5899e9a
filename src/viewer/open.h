// The file the viewer has open, or none: one mutex over it. Every viewer
// request holds it while it reads, so viewer work runs one request at a
// time. A holder that failed leaves the lock marked, and the viewer's
// commands then refuse with the poisoned-lock text (`lock_unpoisoned`).
#pragma once

#include <optional>

#include "commands/guarded.h"

namespace quellbox::viewer {

// The opened file as the viewer keeps it; its fields come with the viewer.
struct OpenStore {};

struct Open : commands::Guarded<std::optional<OpenStore>> {};

}  // namespace quellbox::viewer
