/*
 * Serves one page of a folder's message rows, filtered or not, out of a cache kept in the store.
 * The rows are built on the first listing, while their subnode trees are read later, before the
 * rows that need them are handed out. A row whose tree cannot be read becomes a damaged row, and
 * the vector is sorted again. An unfiltered page settles the rows from the front up to its end; a
 * query checks the rows that match it. The cached rows, the unread trees and the settled count of
 * a folder describe one another and must change together.
 */
#include "pst/view/listing.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "folder_rows.h"
#include "pst/format/ndb/subnode.h"
#include "pst/view/open_store.h"
#include "support/unicode.h"

namespace pst {
namespace {

// Lower-cases into a buffer kept across the rows of one listing.
bool contains_lower_cased(std::string_view text, std::string_view needle, std::string& buffer) {
  // Just the text is lower-cased here, so the needle must come from normalize_query; one with
  // capitals would find nothing.
  support::lower_case_into(text, buffer);
  return std::string_view(buffer).find(needle) != std::string_view::npos;
}

bool matches(const MessageRow& row, std::string_view needle, std::string& buffer) {
  return contains_lower_cased(row.subject, needle, buffer) || contains_lower_cased(row.from, needle, buffer);
}

// Reads the row's subnode tree if it is still unread; false when the tree is
// damaged (the message cannot be opened), and the row is made damaged.
bool check_tree(const PstFile& file, OpenStore::Unchecked& unchecked, MessageRow& row) {
  // A row whose tree was read before, damaged or not, is no longer in the map and answers true: it
  // does not count as changed again.
  const auto tree = unchecked.trees.find(row.nid);
  if (tree == unchecked.trees.end()) return true;
  const bool sound = read_subnode_tree(file, tree->second).has_value();
  unchecked.trees.erase(tree);
  if (!sound) row = damaged_row(row.nid);
  return sound;
}

// A damaged row has no date and moves behind every dated row; the rows in
// front of the first one that changed keep their places.
void resort(std::vector<MessageRow>& rows, OpenStore::Unchecked& unchecked, std::size_t first_changed) {
  sort_message_rows(rows);
  // With 10 rows settled and the first change at 25, the count stays 10.
  unchecked.settled = std::min(unchecked.settled, first_changed);
}

// Makes the first `n` rows final: every tree among them read.
void settle(const PstFile& file, std::vector<MessageRow>& rows, OpenStore::Unchecked& unchecked, std::uint64_t n) {
  // A damaged row that moves back lets another row into the first n. With n = 50, damage at row 10
  // brings the old row 50 to place 49, its tree perhaps unread, so passes repeat until one finds
  // no damage.
  for (;;) {
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(n, rows.size()));
    std::optional<std::size_t> changed;
    for (std::size_t i = unchecked.settled; i < end; ++i) {
      if (!check_tree(file, unchecked, rows[i]) && !changed) changed = i;
    }
    if (!changed) {
      // An earlier page may have settled more: with 200 settled and an end of 50 the loop above
      // does nothing and 200 stays.
      unchecked.settled = std::max(unchecked.settled, end);
      return;
    }
    resort(rows, unchecked, *changed);
  }
}

// Reads the tree of every row that matches `needle`: a damaged row matches
// nothing, so the count of a query needs them all.
void check_matching(const PstFile& file, std::vector<MessageRow>& rows, OpenStore::Unchecked& unchecked,
                    std::string_view needle) {
  if (unchecked.trees.empty()) return;
  std::string buffer;
  std::optional<std::size_t> changed;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!unchecked.trees.contains(rows[i].nid) || !matches(rows[i], needle, buffer)) continue;
    if (!check_tree(file, unchecked, rows[i]) && !changed) changed = i;
  }
  // Sorting waits until the loop is done, so that no row slips past i. One pass is enough, as a
  // new order does not change which rows match.
  if (changed) resort(rows, unchecked, *changed);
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
    // The NIDs are taken out of the store for good; if the build fails, nothing is cached and the
    // next call reads the contents table itself.
    if (auto kept = store.contents.extract(folder)) messages = std::move(kept.mapped());
    auto built = build_folder_rows(store, folder, known->second, std::move(messages));
    if (!built) return tl::unexpected(std::move(built.error()));
    store.unchecked[folder] = OpenStore::Unchecked{.trees = std::move(built->unread_trees), .settled = 0};
    cached = store.listing_cache.emplace(folder, std::move(built->rows)).first;
  }
  std::vector<MessageRow>& rows = cached->second;
  OpenStore::Unchecked& unchecked = store.unchecked[folder];
  if (needle.empty()) {
    // The sum stops at the largest value instead of wrapping round to a small end, which would
    // leave rows of the page unchecked.
    const std::uint64_t end = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
    settle(store.file, rows, unchecked, end);
  } else {
    check_matching(store.file, rows, unchecked, needle);
  }
  return page_rows(folder, rows, needle, offset, limit);
}

MessageRow damaged_row(std::uint32_t nid) {
  MessageRow row;
  row.nid = nid;
  row.read = true;
  row.damaged = true;
  return row;
}

// A query of nothing but white space becomes empty and so lists the folder unfiltered.
std::string normalize_query(std::string_view query) { return support::lower_case(support::trim_white_space(query)); }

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
      // With 120 rows, offset 100 and limit 50, the page gets the last 20.
      const std::uint64_t count = std::min<std::uint64_t>(limit, rows.size() - offset);
      page.items.assign(first, first + static_cast<std::ptrdiff_t>(count));
    }
    return page;
  }
  std::string buffer;
  for (const MessageRow& row : rows) {
    if (!matches(row, needle, buffer)) continue;
    // The offset counts matches, not rows, and counting goes on after the page is full because
    // matched is the total for the query.
    if (page.matched >= offset && page.items.size() < limit) page.items.push_back(row);
    ++page.matched;
  }
  return page;
}

bool message_row_before(const MessageRow& a, const MessageRow& b) noexcept {
  // Dated rows come first, newest before oldest; equal dates and undated rows go by ascending NID,
  // which keeps pages steady between calls.
  if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
  if (a.date && *a.date != *b.date) return *a.date > *b.date;
  return a.nid < b.nid;
}

void sort_message_rows(std::vector<MessageRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), message_row_before);
}

}  // namespace pst
