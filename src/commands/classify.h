// The command `classify`: for each dropped or opened path, its kind (by
// extension, by a "From " sniff, or folder), its name and its size (a
// folder's size is the total of a bounded walk), and "content": "mbox" when
// a file named otherwise holds MBOX. Reads only; never fails for a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/command_call.h"

namespace quellbox::commands {

void classify(CommandCall& call);

struct ClassifiedPath {
  std::string path;       // as given
  std::string name;       // the file name, or the whole path when it has none
  std::string_view kind;  // "pst", "ost", "eml", "msg", "mbox", "folder", "other"
  std::uint64_t size = 0;
  // "mbox" for a file named as a PST, an OST or nothing we know whose
  // content is MBOX, so the import can take it whatever its name; else empty.
  std::string_view content;
};

// Limits of the walk of one folder path.
struct WalkLimits {
  std::uint64_t entries = 200'000;  // the entry after these ends the walk
  unsigned enter_depth = 63;        // deepest folder whose subfolders are entered (the start is 0)
};

[[nodiscard]] ClassifiedPath classify_path(const std::string& path);

// The total size of the files below `folder`: an explicit stack, symbolic
// links neither followed nor sized, other file systems not entered, entries
// counted up to the limit. Folders that cannot be listed are skipped.
[[nodiscard]] std::uint64_t folder_total(const std::string& folder, WalkLimits limits = {});

}  // namespace quellbox::commands
