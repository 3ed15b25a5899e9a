/*
 * Serves pages of a folder's message rows, optionally narrowed by a search text. The rows are
 * built once per folder and kept in the store's listing_cache, so later pages and queries work on
 * the cached rows without opening messages again. The search text must pass through
 * normalize_query before matching, because only the row's side is lower-cased there.
 */
#include "pst/export/view/listing.h"

#include <unicode/utf8.h>

#include <algorithm>

#include "folder_rows.h"
#include "pst/export/unicode.h"
#include "pst/export/view/open_store.h"

namespace pst {
namespace {

// Lower-cases into a buffer kept across the rows of one listing.
bool contains_lower_cased(std::string_view text, std::string_view needle, std::string& buffer) {
  lower_case_into(text, buffer);
  return std::string_view(buffer).find(needle) != std::string_view::npos;
}

bool matches(const MessageRow& row, std::string_view needle, std::string& buffer) {
  return contains_lower_cased(row.subject, needle, buffer) || contains_lower_cased(row.from, needle, buffer);
}

}  // namespace

ViewResult<FolderPage> list_folder_messages(OpenStore& store, std::uint32_t folder, std::uint64_t offset,
                                            std::uint64_t limit, std::string_view query) {
  const std::string needle = normalize_query(query);
  const auto known = store.folder_map.find(folder);
  if (known == store.folder_map.end()) return tl::unexpected(ViewerError(ViewerError::NoFolder{folder}));
  auto cached = store.listing_cache.find(folder);
  if (cached == store.listing_cache.end()) {
    std::optional<std::vector<std::uint32_t>> messages;
    // Extracting takes the NIDs out of the store, so they serve one build only. If that build
    // fails they are gone, and the next call passes none.
    if (auto kept = store.contents.extract(folder)) messages = std::move(kept.mapped());
    auto rows = build_folder_rows(store, folder, known->second, std::move(messages));
    // A failure is not cached, so the next request tries again.
    if (!rows) return tl::unexpected(std::move(rows.error()));
    cached = store.listing_cache.emplace(folder, std::move(*rows)).first;
  }
  return page_rows(folder, cached->second, needle, offset, limit);
}

MessageRow damaged_row(std::uint32_t nid) {
  MessageRow row;
  row.nid = nid;
  row.read = true;
  row.damaged = true;
  return row;
}

// A query of white space alone becomes empty and so selects every row.
std::string normalize_query(std::string_view query) { return lower_case(trim_white_space(query)); }

bool row_matches_query(const MessageRow& row, std::string_view needle) {
  std::string buffer;
  return matches(row, needle, buffer);
}

FolderPage page_rows(std::uint32_t folder, const std::vector<MessageRow>& rows, std::string_view needle,
                     std::uint64_t offset, std::uint64_t limit) {
  FolderPage page{.folder = folder, .total = rows.size(), .matched = 0, .offset = offset, .items = {}};
  if (needle.empty()) {
    page.matched = rows.size();
    if (offset < rows.size()) {
      const auto first = rows.begin() + static_cast<std::ptrdiff_t>(offset);
      // Limits the count by subtraction, so a huge limit cannot overflow: 250 rows with offset 200
      // and limit 100 give 50.
      const std::uint64_t count = std::min<std::uint64_t>(limit, rows.size() - offset);
      page.items.assign(first, first + static_cast<std::ptrdiff_t>(count));
    }
    return page;
  }
  std::string buffer;
  for (const MessageRow& row : rows) {
    if (!matches(row, needle, buffer)) continue;
    // Before the increment, `matched` is this row's position among the matches. With offset 2,
    // limit 2 and five matches, the third and fourth are kept; the loop still runs on so that
    // `matched` ends at 5.
    if (page.matched >= offset && page.items.size() < limit) page.items.push_back(row);
    ++page.matched;
  }
  return page;
}

// Dated rows come before undated ones, newest first; equal dates, or none on either side, fall
// back to the lower NID, which keeps pages in a stable order.
bool message_row_before(const MessageRow& a, const MessageRow& b) noexcept {
  if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
  if (a.date && *a.date != *b.date) return *a.date > *b.date;
  return a.nid < b.nid;
}

void sort_message_rows(std::vector<MessageRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), message_row_before);
}

std::string strip_subject_prefix(std::string_view subject) {
  if (subject.empty() || subject.front() != '\x01') return std::string(subject);
  // The marker's second character says how long the prefix ("RE: ") is; the
  // stored subject keeps that prefix, so only the two marker characters go.
  std::size_t after = 1;
  if (after < subject.size()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(subject.data());
    const std::size_t length = std::min<std::size_t>(subject.size(), INT32_MAX);
    // Steps over a whole UTF-8 character, which may take more than one byte. A subject holding
    // only the first marker skips this and becomes empty.
    U8_FWD_1(bytes, after, length);
  }
  return std::string(subject.substr(after));
}

}  // namespace pst
