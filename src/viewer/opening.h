// Opening a file for the viewer (`view_open`): everything is read here,
// without the viewer's lock, into a new `OpenStore` and the answer record;
// the command only swaps the store in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_call.h"
#include "quellbox/outcome.h"
#include "viewer/open.h"
#include "viewer/road.h"

namespace quellbox::viewer {

// The answer of `view_open`: copies, so the page holds nothing of the store.
struct OpenAnswer {
  std::string store_name;
  std::uint64_t size_bytes = 0;
  std::uint32_t wastebasket = 0;
  std::vector<pst::ViewFolder> folders;
};

struct OpenedFile {
  OpenStore store;
  OpenAnswer answer;
};

// Reads the file at `path` read-only: header, both B-trees, the message
// store with its password, and the folder tree below the top of the
// personal folders. Fails with "Cannot read the file: {system's text}" when
// the file cannot be opened, and with "cannot open this file: {PstError}"
// for anything the file holds that stops the open (PST-M008 when it needs a
// password, PST-M009 when the one given is wrong).
[[nodiscard]] Outcome<OpenedFile> open_viewer_file(const std::string& path, const std::optional<std::string>& password);

[[nodiscard]] commands::Answer open_answer_json(const OpenAnswer& answer);

}  // namespace quellbox::viewer
