// Folder pages and the whole-file search: the rows of the folder listing as
// the page receives them, the search's walk over the folder tree with its
// merge, sort and cut, and the `view` progress event sent while a folder's
// rows are built.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_call.h"
#include "pst/format/progress.h"
#include "pst/view/listing.h"
#include "pst/view/open_store.h"
#include "quellbox/event_sink.h"

namespace quellbox::viewer {

// A row of the search answer: the message's row and the folder it was found in.
struct SearchRow {
  pst::MessageRow row;
  std::uint32_t folder = 0;
  std::string folder_name;
};

struct SearchResult {
  std::uint64_t matched = 0;  // before the cut
  std::vector<SearchRow> items;
};

// A folder the search lists, with a copy of its name.
struct SearchVisit {
  std::uint32_t nid = 0;
  std::string name;
};

// Every folder that is not a search folder, depth first, siblings taken
// last to first (the order of an explicit stack pushed first to last): for
// top-level A (with A1) and B (with B1, B2) it is B, B2, B1, A, A1. The
// subfolders of a search folder are visited.
[[nodiscard]] std::vector<SearchVisit> search_visits(const std::vector<pst::ViewFolder>& folders);

// Lists one folder whole for the search: all rows matching the query.
using ListFolder = std::function<pst::ViewResult<pst::FolderPage>(std::uint32_t folder)>;

// Lists the visits in order, merges their rows and sorts them stably into
// the listing's order (folders interleave by date), counts them and keeps
// the first `limit`. The first folder that fails ends the search with its
// error; nothing partial is answered.
[[nodiscard]] pst::ViewResult<SearchResult> search_folders(const std::vector<SearchVisit>& visits,
                                                           const ListFolder& list, std::uint64_t limit);

// The viewer's progress sink: one `view` event [done, total] per report.
// The sink is called while the request holds `Open`, so it must never wait
// for the main thread: the event sink only queues the call to the page, and
// a failure to send is ignored.
[[nodiscard]] pst::ProgressSink view_event_sink(EventSink& events);

[[nodiscard]] commands::Answer folder_page_json(const pst::FolderPage& page);
[[nodiscard]] commands::Answer search_result_json(const SearchResult& result);

}  // namespace quellbox::viewer
