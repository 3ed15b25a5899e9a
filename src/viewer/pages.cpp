#include "viewer/pages.h"

#include <algorithm>
#include <utility>

#include "viewer/message.h"

namespace quellbox::viewer {
namespace {

using commands::Answer;

Answer row_json(const pst::MessageRow& row) {
  Answer out = Answer::object();
  out["nid"] = row.nid;
  out["subject"] = row.subject;
  out["from"] = row.from;
  serialize_date_field(out, row.date);
  out["size"] = row.size;
  out["read"] = row.read;
  out["attachments"] = row.attachments;
  out["damaged"] = row.damaged;
  return out;
}

}  // namespace

std::vector<SearchVisit> search_visits(const std::vector<pst::ViewFolder>& folders) {
  std::vector<SearchVisit> visits;
  std::vector<const pst::ViewFolder*> stack;
  for (const auto& folder : folders) stack.push_back(&folder);
  while (!stack.empty()) {
    const pst::ViewFolder* folder = stack.back();
    stack.pop_back();
    if (!folder->search) visits.push_back({folder->nid, folder->name});
    for (const auto& child : folder->folders) stack.push_back(&child);
  }
  return visits;
}

pst::ViewResult<SearchResult> search_folders(const std::vector<SearchVisit>& visits, const ListFolder& list,
                                             std::uint64_t limit) {
  SearchResult result;
  for (const auto& visit : visits) {
    auto page = list(visit.nid);
    if (!page) return tl::unexpected(std::move(page.error()));
    result.items.reserve(result.items.size() + page->items.size());
    for (auto& row : page->items) result.items.push_back({std::move(row), visit.nid, visit.name});
  }
  std::stable_sort(result.items.begin(), result.items.end(),
                   [](const SearchRow& a, const SearchRow& b) { return pst::message_row_before(a.row, b.row); });
  result.matched = result.items.size();
  if (limit < result.items.size()) result.items.resize(static_cast<std::size_t>(limit));
  return result;
}

pst::ProgressSink view_event_sink(EventSink& events) {
  return [&events](std::string_view, std::uint64_t done, std::uint64_t total) {
    (void)events.emit("view", Answer::array({done, total}));
  };
}

Answer folder_page_json(const pst::FolderPage& page) {
  Answer out = Answer::object();
  out["folder"] = page.folder;
  out["total"] = page.total;
  out["matched"] = page.matched;
  out["offset"] = page.offset;
  Answer items = Answer::array();
  for (const auto& row : page.items) items.push_back(row_json(row));
  out["items"] = std::move(items);
  return out;
}

Answer search_result_json(const SearchResult& result) {
  Answer out = Answer::object();
  out["matched"] = result.matched;
  Answer items = Answer::array();
  for (const auto& item : result.items) {
    Answer row = row_json(item.row);
    row["folder"] = item.folder;
    row["folder_name"] = item.folder_name;
    items.push_back(std::move(row));
  }
  out["items"] = std::move(items);
  return out;
}

}  // namespace quellbox::viewer
