// Where the application keeps its own files, and which characters a file
// name it writes may not hold.
#pragma once

#include <filesystem>
#include <optional>

namespace quellbox::commands {

class App;

// `QUELLBOX_DATA_DIR` when it is set and not empty, taken as it stands (not
// made absolute, checked or created); else the desktop's per-user data
// folder of the application; else none. Read afresh on every call.
//
// A variable that is set but empty gives none, not the empty path: an empty
// path would put the job file into whatever the current folder happens to
// be. Callers treat none as "keep nothing on disk".
[[nodiscard]] std::optional<std::filesystem::path> data_dir(App& app);

// True for \ / : * ? " < > | and NUL. Names also travel to Windows disks,
// so its forbidden characters are kept; NUL ends a path on this system.
// Other control characters are the caller's to handle.
[[nodiscard]] constexpr bool is_forbidden_filename_char(char32_t c) noexcept {
  switch (c) {
    case U'\\':
    case U'/':
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|':
    case U'\0': return true;
    default: return false;
  }
}

}  // namespace quellbox::commands
