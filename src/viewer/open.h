// The file the viewer has open, or none: one mutex over it. Every viewer
// request holds it while it reads, so viewer work runs one request at a
// time; `view_open` reads its file without it and takes it only to swap the
// stores. A holder that failed leaves the lock marked, and from then on the
// viewer's commands refuse with the poisoned-lock text.
#pragma once

#include <optional>
#include <string_view>

#include "commands/guarded.h"
#include "pst/view/open_store.h"

namespace quellbox::viewer {

using pst::OpenStore;

struct Open : commands::Guarded<std::optional<OpenStore>> {};

inline constexpr std::string_view kNoFileOpen = "No file is open in the viewer.";

}  // namespace quellbox::viewer
