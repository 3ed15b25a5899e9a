// The set-up step: run once by the shell on the main thread after the window
// "main" exists and before the first command of the page is handled, so the
// page's first `jobs` call already sees the finished jobs of earlier runs.
#pragma once

#include <string>

#include "quellbox/outcome.h"

namespace quellbox {

namespace commands {
class App;
}

// Always succeeds: whatever the job file holds, start-up goes on.
[[nodiscard]] Outcome<> setup_app(commands::App& app);

}  // namespace quellbox
