// Salvaging a store: folders found through the node index, each message read
// whole before it counts as recoverable.
#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "pst/format/messaging/folder.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/node.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/store.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/utf.h"
#include "pst/reader/node_tree.h"
#include "pst/reader/recovery.h"

namespace pst {
namespace {

constexpr std::uint32_t kTagSubject = std::uint32_t{tag::kSubject} << 16 | kPtypString;

Note problem_of(const CopyError& error, std::uint32_t nid) {
  if (const PstError* pst = error.pst()) return note_from_error(*pst);
  return note_from_error(PstError(err::NodeInvalid{nid, error.to_string()}));
}

struct FolderInfo {
  std::uint32_t nid = 0;
  std::uint32_t parent = 0;
  std::string name;
};

class Salvager {
 public:
  Salvager(const PstFile& file, const RecoveryProgress& progress, const SalvageOptions& options)
      : file_(file), progress_(progress), options_(options) {}

  Result<Salvage> run() {
    auto store = read_store_node(file_);
    if (!store) {
      const PstError& root = store.error().root();
      if (root.is<err::PasswordRequired>() || root.is<err::WrongPassword>())
        return tl::unexpected(std::move(store.error()));
      // Without its store node the store's folders and messages are still
      // there: the top is found by its place and name, and the copy makes a
      // new store node for it.
      const std::uint32_t top = find_top();
      if (top == 0) return tl::unexpected(std::move(store.error()));
      out_.store.ipm_subtree = top;
      out_.store_made = true;
    } else {
      out_.store = std::move(*store);
    }
    ipm_ = out_.store.ipm_subtree;
    finder_ = finder_nid();
    if (finder_ != 0) finders_.push_back(finder_);
    // The folders between the root and the IPM subtree (an OST's "Root -
    // Mailbox"): the mailbox's frame, whose other folders count as the
    // root's.
    for (std::uint32_t at = ipm_; above_.size() < kMaxFolderDepth;) {
      auto node = file_.nodes().find(at);
      if (!node || node->nid_parent == at || node->nid_parent == kNidRootFolder || node->nid_parent == 0) break;
      at = node->nid_parent;
      above_.push_back(at);
    }
    read_folders();
    place_folders();
    top_readable_ = read_contents(ipm_, out_.top);
    for (SalvagedFolder& folder : out_.folders) folder.contents_readable = read_contents(folder.nid, folder.messages);
    find_unlisted();
    count_left_behind();
    name_lost_folders();
    list_lost_contents();
    if (options_.read_messages) {
      read_messages();
    } else {
      name_unlisted();
    }
    return std::move(out_);
  }

  // Every message found is read whole, on a few threads: reading them is
  // most of a scan's time, and each holds only the message it reads.
  void read_messages() {
    for_each_found([this](SalvagedMessage& m) { read_whole(m); });
  }

  // A message no contents row names has its subject from its own
  // properties, as reading it whole gives it.
  void name_unlisted() {
    for_each_found([this](SalvagedMessage& m) {
      try {
        name_from_properties(m);
      } catch (const std::exception&) {
        // Left unnamed; reading it whole says what is wrong with it.
      }
    });
  }

  Salvage& adopt(Salvage salvage) {
    out_ = std::move(salvage);
    return out_;
  }
  Salvage take() { return std::move(out_); }

 private:
  // The IPM subtree of a store whose store node is lost: an OST's below
  // "Root - Mailbox", else the folder below the root a mail program names
  // as the top, else the NID every PST gives it; 0 when none is a folder.
  std::uint32_t find_top() const {
    if (auto found = find_ipm_subtree(file_, file_.options().max_table_rows)) return *found;
    constexpr std::string_view kTops[] = {"Top of Personal Folders", "Top of Outlook data file",
                                          "Top of Information Store", "IPM_SUBTREE"};
    for (const NodeEntry& e : file_.nodes()) {
      if (nid_type(e.nid) != kNidTypeNormalFolder || e.nid_parent != kNidRootFolder || e.nid == kNidRootFolder)
        continue;
      auto ctx = open_node_properties(file_, e.nid, "folder");
      if (!ctx) continue;
      const auto name = pc_get_display_name(*ctx);
      if (name && std::find(std::begin(kTops), std::end(kTops), *name) != std::end(kTops)) return e.nid;
    }
    constexpr std::uint32_t kUsualTop = 0x8022;
    return file_.nodes().find(kUsualTop) ? kUsualTop : 0;
  }

  // The finder the store's entry ID names, or 0 (an OST names none: its
  // finder is known by name below).
  std::uint32_t finder_nid() const {
    auto ctx = open_node_properties(file_, kNidMessageStore, "message store");
    if (!ctx) return 0;
    auto id = pc_get_binary(*ctx, tag::kFinderEntryId);
    if (!id || id->size() != 24) return 0;
    return std::uint32_t{(*id)[20]} | std::uint32_t{(*id)[21]} << 8 | std::uint32_t{(*id)[22]} << 16 |
           std::uint32_t{(*id)[23]} << 24;
  }

  void read_folders() {
    for (const NodeEntry& e : file_.nodes()) {
      if (nid_type(e.nid) != kNidTypeNormalFolder || e.nid == ipm_ || e.nid == kNidRootFolder || e.nid == finder_ ||
          is_above(e.nid)) {
        continue;
      }
      auto ctx = open_node_properties(file_, e.nid, "folder");
      std::optional<std::string> name;
      if (ctx) {
        if (auto got = pc_get_display_name(*ctx)) name = std::move(*got);
      }
      // The copy reads the folder's node whole, its subnodes too: a folder
      // that does not read so is lost, its messages recovered elsewhere.
      if (name && !read_node_tree(file_, e.nid, file_.options())) name.reset();
      if (!name) {
        ++out_.folders_unreadable;
        out_.lost_folders.push_back({e.nid, {}, 0});
        if (e.nid_parent == kNidRootFolder || is_above(e.nid_parent)) ++out_.left_behind.unreadable_beside;
        continue;
      }
      // A finder no entry ID names, beside the IPM subtree as a whole-store
      // copy looks for it: its search folders stay behind with it.
      if (finder_ == 0 && (*name == "Finder" || *name == "Search Root") &&
          (e.nid_parent == kNidRootFolder || is_above(e.nid_parent))) {
        finders_.push_back(e.nid);
        continue;
      }
      readable_.push_back({e.nid, e.nid_parent, std::move(*name)});
    }
  }

  // A lost folder's name, from the hierarchy table of the folder its node
  // names as parent; and how many of the strays were its messages.
  void name_lost_folders() {
    for (LostFolder& lost : out_.lost_folders) {
      const auto node = file_.nodes().find(lost.nid);
      if (!node) continue;
      const std::uint32_t table_nid = with_nid_type(node->nid_parent, kNidTypeHierarchyTable);
      if (!file_.nodes().find(table_nid)) continue;
      auto tree = read_node_tree(file_, table_nid, file_.options());
      const auto* table = tree ? std::get_if<logical::Table>(&tree->node) : nullptr;
      if (!table) continue;
      const auto column = std::find(table->columns.begin(), table->columns.end(), kTagDisplayName);
      if (column == table->columns.end()) continue;
      for (const LogicalRow& row : table->rows) {
        const auto& cell = row.cells[static_cast<std::size_t>(column - table->columns.begin())];
        if (row.row_id == lost.nid && cell) lost.name = decode_utf16le_lossy(*cell);
      }
    }
    for (const SalvagedMessage& m : out_.stray) {
      const auto node = file_.nodes().find(m.nid);
      if (!node) continue;
      auto at = std::lower_bound(out_.lost_folders.begin(), out_.lost_folders.end(), node->nid_parent,
                                 [](const LostFolder& f, std::uint32_t n) { return f.nid < n; });
      if (at != out_.lost_folders.end() && at->nid == node->nid_parent) ++at->messages;
    }
  }

  // The contents tables of folders that are lost (their own properties or
  // their node gone) still name mail of the store: a message one lists that
  // the node index lacks is missing, counted under the folder's name where
  // its parent's hierarchy table gives it. One the node index holds is among
  // the strays already.
  void list_lost_contents() {
    std::vector<std::uint32_t> placed{ipm_};
    for (const SalvagedFolder& f : out_.folders) placed.push_back(f.nid);
    std::sort(placed.begin(), placed.end());
    for (const NodeEntry& e : file_.nodes()) {
      if (nid_type(e.nid) != kNidTypeContentsTable) continue;
      const std::uint32_t folder = with_nid_type(e.nid, kNidTypeNormalFolder);
      if (std::binary_search(placed.begin(), placed.end(), folder) || folder == kNidRootFolder || is_finder(folder) ||
          is_above(folder) || readable(folder)) {
        continue;
      }
      auto tree = read_node_tree(file_, e.nid, file_.options());
      const auto* table = tree ? std::get_if<logical::Table>(&tree->node) : nullptr;
      if (!table) continue;
      auto lost = std::lower_bound(out_.lost_folders.begin(), out_.lost_folders.end(), folder,
                                   [](const LostFolder& f, std::uint32_t n) { return f.nid < n; });
      const std::string name = lost != out_.lost_folders.end() && lost->nid == folder ? lost->name : std::string();
      const auto column = std::find(table->columns.begin(), table->columns.end(), kTagSubject);
      for (const LogicalRow& row : table->rows) {
        if (nid_type(row.row_id) != kNidTypeNormalMessage || file_.nodes().find(row.row_id) ||
            std::binary_search(listed_.begin(), listed_.end(), row.row_id)) {
          continue;
        }
        std::string subject;
        if (column != table->columns.end()) {
          const auto& cell = row.cells[static_cast<std::size_t>(column - table->columns.begin())];
          if (cell) subject = strip_subject_prefix(decode_utf16le_lossy(*cell));
        }
        SalvagedMessage m = classify(row.row_id, std::move(subject));
        m.lost_folder = name;
        out_.stray.push_back(std::move(m));
      }
    }
  }

  // Properties and columns of named IDs the copy cannot keep, at any depth.
  std::uint32_t named_dropped(const LogicalTree& tree) const {
    std::uint32_t n = 0;
    auto dropped = [&](std::uint16_t id) { return id >= 0x8000 && !options_.named_kept(id); };
    if (const auto* props = std::get_if<logical::Properties>(&tree.node)) {
      for (const LogicalProperty& p : props->properties) n += dropped(p.prop_id);
    } else if (const auto* table = std::get_if<logical::Table>(&tree.node)) {
      for (std::uint32_t tag : table->columns) n += dropped(static_cast<std::uint16_t>(tag >> 16));
    }
    for (const LogicalTree& sub : tree.subnodes) n += named_dropped(sub);
    return n;
  }

  bool is_above(std::uint32_t nid) const { return std::find(above_.begin(), above_.end(), nid) != above_.end(); }
  bool is_finder(std::uint32_t nid) const { return std::find(finders_.begin(), finders_.end(), nid) != finders_.end(); }

  const FolderInfo* readable(std::uint32_t nid) const {
    auto at = std::lower_bound(readable_.begin(), readable_.end(), nid,
                               [](const FolderInfo& f, std::uint32_t n) { return f.nid < n; });
    return at != readable_.end() && at->nid == nid ? &*at : nullptr;
  }

  // In the tree, the top of a lost branch, or neither (a folder beside the
  // IPM subtree, or a loop of parent links).
  std::optional<FolderPlace> place_of(const FolderInfo& folder) const {
    const FolderInfo* at = &folder;
    for (std::uint64_t depth = 0; depth <= kMaxFolderDepth; ++depth) {
      if (at->parent == ipm_) return FolderPlace::in_tree;
      const FolderInfo* up = readable(at->parent);
      if (!up) {
        if (at != &folder) return std::nullopt;  // only the top of a branch is placed as such
        if (at->parent == kNidRootFolder || is_above(at->parent)) return FolderPlace::beside;
        const bool lost =
            at->parent != at->nid && nid_type(at->parent) == kNidTypeNormalFolder && !is_finder(at->parent);
        return lost ? std::optional(FolderPlace::orphan) : std::nullopt;
      }
      at = up;
    }
    return std::nullopt;
  }

  // Parents before children: the tree from the top, then each lost branch.
  void place_folders() {
    std::unordered_map<std::uint32_t, std::vector<const FolderInfo*>> children;
    std::vector<const FolderInfo*> tops, orphans, beside;
    for (const FolderInfo& f : readable_) {
      children[f.parent].push_back(&f);
      const auto place = place_of(f);
      if (place == FolderPlace::in_tree && f.parent == ipm_) tops.push_back(&f);
      if (place == FolderPlace::orphan) orphans.push_back(&f);
      if (place == FolderPlace::beside) beside.push_back(&f);
    }
    auto add = [&](auto& self, const FolderInfo& f, std::size_t parent, FolderPlace place,
                   std::uint64_t depth) -> void {
      if (depth > kMaxFolderDepth) return;
      SalvagedFolder folder;
      folder.nid = f.nid;
      folder.parent = parent;
      folder.place = place;
      folder.name = f.name;
      out_.folders.push_back(std::move(folder));
      const std::size_t self_index = out_.folders.size() - 1;
      if (auto kids = children.find(f.nid); kids != children.end()) {
        for (const FolderInfo* child : kids->second) self(self, *child, self_index, place, depth + 1);
      }
    };
    for (const FolderInfo* f : tops) add(add, *f, kNoFolder, FolderPlace::in_tree, 0);
    for (const FolderInfo* f : orphans) add(add, *f, kNoFolder, FolderPlace::orphan, 0);
    for (const FolderInfo* f : beside) add(add, *f, kNoFolder, FolderPlace::beside, 0);
  }

  // A message of the node index is recoverable until read_messages reads it.
  SalvagedMessage classify(std::uint32_t nid, std::string subject) const {
    SalvagedMessage m;
    m.nid = nid;
    m.subject = std::move(subject);
    if (!file_.nodes().find(nid)) m.state = SalvageState::missing;
    return m;
  }

  // Reads the message whole; on any thread, as the file is read at offsets.
  void read_whole(SalvagedMessage& m) const {
    try {
      auto tree = read_node_tree(file_, m.nid, file_.options());
      if (!tree) {
        m.state = SalvageState::unrecoverable;
        m.problem = problem_of(tree.error(), m.nid);
      } else if (options_.named_kept) {
        m.named_dropped = named_dropped(*tree);
      }
      name_from_properties(m);
    } catch (const std::exception& e) {
      m.state = SalvageState::unrecoverable;
      m.problem = note_from_error(PstError(err::NodeInvalid{m.nid, e.what()}));
    }
  }

  void name_from_properties(SalvagedMessage& m) const {
    if (!m.subject.empty()) return;
    if (auto ctx = open_node_properties(file_, m.nid, "message")) {
      if (auto text = pc_get_text(*ctx, tag::kSubject)) m.subject = strip_subject_prefix(*text);
    }
  }

  // `each` over every message still recoverable, on a few threads (each
  // holds only the message it reads); progress between the calling
  // thread's messages.
  template <typename Each>
  void for_each_found(const Each& each) {
    std::vector<SalvagedMessage*> found;
    auto add = [&](std::vector<SalvagedMessage>& messages) {
      for (SalvagedMessage& m : messages) {
        if (m.state == SalvageState::recoverable) found.push_back(&m);
      }
    };
    add(out_.top);
    for (SalvagedFolder& folder : out_.folders) add(folder.messages);
    add(out_.stray);
    std::atomic<std::size_t> next{0}, done{0};
    auto work = [&] {
      for (std::size_t k; (k = next.fetch_add(1)) < found.size();) {
        each(*found[k]);
        done.fetch_add(1, std::memory_order_relaxed);
      }
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads && found.size() > 64; ++t) pool.emplace_back(work);
    // The calling thread reads too; progress goes out between its messages.
    for (std::size_t k; (k = next.fetch_add(1)) < found.size();) {
      if (progress_) progress_(done.load(std::memory_order_relaxed), found.size());
      each(*found[k]);
      done.fetch_add(1, std::memory_order_relaxed);
    }
    for (std::thread& t : pool) t.join();
    if (progress_) progress_(found.size(), found.size());
  }

  // The messages the folder's contents table lists, each classified; false
  // when the table cannot be read or is gone (as in a copy cut short, whose
  // folders' tables came last): then the node index says what is the
  // folder's.
  bool read_contents(std::uint32_t folder, std::vector<SalvagedMessage>& messages) {
    const std::uint32_t table_nid = with_nid_type(folder, kNidTypeContentsTable);
    if (!file_.nodes().find(table_nid)) return false;
    auto tree = read_node_tree(file_, table_nid, file_.options());
    if (!tree) return false;
    const auto* table = std::get_if<logical::Table>(&tree->node);
    if (!table) return false;
    const auto column = std::find(table->columns.begin(), table->columns.end(), kTagSubject);
    for (const LogicalRow& row : table->rows) {
      if (nid_type(row.row_id) != kNidTypeNormalMessage) continue;
      std::string subject;
      if (column != table->columns.end()) {
        const auto& cell = row.cells[static_cast<std::size_t>(column - table->columns.begin())];
        if (cell) subject = strip_subject_prefix(decode_utf16le_lossy(*cell));
      }
      listed_.push_back(row.row_id);
      messages.push_back(classify(row.row_id, std::move(subject)));
    }
    return true;
  }

  // Messages of the node index that no readable contents table lists: in
  // their folder when only its table is lost, else with the strays. Beside a
  // sound table, or in a folder beside the IPM subtree, they are not mail of
  // this store's tree and stay behind.
  void find_unlisted() {
    std::sort(listed_.begin(), listed_.end());
    std::unordered_map<std::uint32_t, std::size_t> index;
    for (std::size_t i = 0; i < out_.folders.size(); ++i) index[out_.folders[i].nid] = i;
    for (const NodeEntry& e : file_.nodes()) {
      if (nid_type(e.nid) != kNidTypeNormalMessage) continue;
      if (std::binary_search(listed_.begin(), listed_.end(), e.nid)) continue;
      if (e.nid_parent == ipm_) {
        if (!top_readable_) out_.top.push_back(classify(e.nid, {}));
      } else if (auto at = index.find(e.nid_parent); at != index.end()) {
        if (!out_.folders[at->second].contents_readable)
          out_.folders[at->second].messages.push_back(classify(e.nid, {}));
      } else if (!readable(e.nid_parent)) {
        out_.stray.push_back(classify(e.nid, {}));
      }
    }
  }

  // What the salvage passes over (`LeftBehind`), from the node index alone.
  //
  // Associated items are counted as the nodes the file holds, not as the
  // rows of each folder's associated contents table: what the copy leaves
  // behind is the items themselves, and the salvage trusts the node index
  // over tables, as it does for messages. A row whose node is gone names
  // nothing left behind (the item is lost already), and a folder whose
  // table does not read still leaves its items; in a sound file both
  // counts agree. Reading no table also keeps a looping or huge one from
  // costing anything here.
  void count_left_behind() {
    std::vector<std::uint32_t> recovered{ipm_};
    recovered.insert(recovered.end(), above_.begin(), above_.end());
    for (const SalvagedFolder& f : out_.folders) recovered.push_back(f.nid);
    std::sort(recovered.begin(), recovered.end());
    auto is_recovered = [&](std::uint32_t nid) { return std::binary_search(recovered.begin(), recovered.end(), nid); };
    for (const NodeEntry& e : file_.nodes()) {
      const std::uint32_t type = nid_type(e.nid);
      if (type == kNidTypeAssociatedMessage) {
        out_.left_behind.associated_items += is_recovered(e.nid_parent);
      } else if (type == kNidTypeSearchFolder) {
        ++out_.left_behind.search_folders;
      } else if (type == kNidTypeNormalFolder && !is_recovered(e.nid) && readable(e.nid) &&
                 below_searches(e.nid_parent, is_recovered)) {
        ++out_.left_behind.search_folders;
      }
    }
  }

  // Whether a readable folder whose parent is `parent` lies below a search
  // folder or a finder (through readable folders no one places), which the
  // salvage does not read.
  template <typename Recovered>
  bool below_searches(std::uint32_t parent, const Recovered& is_recovered) const {
    for (std::uint64_t depth = 0; depth < kMaxFolderDepth; ++depth) {
      if (is_finder(parent) || nid_type(parent) == kNidTypeSearchFolder) return true;
      const FolderInfo* up = readable(parent);
      if (!up || is_recovered(parent)) return false;
      parent = up->parent;
    }
    return false;
  }

  const PstFile& file_;
  const RecoveryProgress& progress_;
  const SalvageOptions& options_;
  Salvage out_;
  std::uint32_t ipm_ = 0;
  std::uint32_t finder_ = 0;
  std::vector<std::uint32_t> finders_;  // the one an entry ID names, else those found by name
  std::vector<std::uint32_t> above_;    // the IPM subtree's parents below the root
  bool top_readable_ = true;
  std::vector<FolderInfo> readable_;  // ascending NID, as the node index gives them
  std::vector<std::uint32_t> listed_;
};

}  // namespace

std::uint64_t Salvage::count(SalvageState state) const noexcept {
  std::uint64_t n = 0;
  auto add = [&](const std::vector<SalvagedMessage>& messages) {
    for (const SalvagedMessage& m : messages) n += m.state == state;
  };
  add(top);
  for (const SalvagedFolder& folder : folders) add(folder.messages);
  add(stray);
  return n;
}

Result<Salvage> salvage_store(const PstFile& file, const RecoveryProgress& progress, const SalvageOptions& options) {
  return Salvager(file, progress, options).run();
}

void read_salvaged(const PstFile& file, Salvage& salvage, const RecoveryProgress& progress,
                   const SalvageOptions& options) {
  Salvager salvager(file, progress, options);
  salvager.adopt(std::move(salvage));
  salvager.read_messages();
  salvage = salvager.take();
}

void mark_unrecoverable(SalvagedMessage& message, const CopyError& error) {
  message.state = SalvageState::unrecoverable;
  message.problem = problem_of(error, message.nid);
}

}  // namespace pst
