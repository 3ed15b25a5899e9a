#include "pst/format/ndb/index.h"

#include <mutex>

#include "pst/format/byte_source.h"
#include "pst/format/le.h"

namespace pst {

// Parsed pages, direct-mapped by their number among the leaves or among
// the parents: neighbours, which a walk through a file in key order reads
// one after another, never evict each other. A slot's lock covers only
// looking into it or copying into it; a page is read and checked with no
// lock held.
template <class Value>
struct LeafPages::Cache {
  static constexpr std::size_t kLocks = 64;

  // `per_page` values a page, in about `bytes` whatever the file's size.
  Cache(std::size_t per_page, std::size_t bytes)
      : capacity(per_page),
        slots(std::bit_floor(std::max<std::size_t>(1, bytes / (per_page * sizeof(Value))))),
        // Left unset: the pages of a big block stay untouched until a slot is used.
        values(new Value[slots * per_page]),
        tags(std::make_unique<std::uint64_t[]>(slots)) {}

  // `use` of the `count` values of page `number`, held or loaded by
  // `load(out)`; nothing when `load` finds the page changed.
  template <class Load, class Use>
  auto with(std::size_t number, std::size_t count, Load&& load, Use&& use) -> decltype(use(nullptr)) {
    const std::size_t slot = number & (slots - 1);
    Value* held = &values[slot * capacity];
    std::mutex& mutex = locks[slot % kLocks].mutex;
    {
      const std::lock_guard lock(mutex);
      if (tags[slot] == number + 1) return use(held);
    }
    thread_local std::vector<Value> loaded;
    loaded.resize(capacity);
    if (count > capacity || !load(loaded.data())) return {};
    {
      const std::lock_guard lock(mutex);
      std::copy_n(loaded.begin(), count, held);
      tags[slot] = number + 1;
    }
    return use(loaded.data());
  }

  [[nodiscard]] std::size_t memory_bytes() const noexcept {
    return sizeof(*this) + slots * (capacity * sizeof(Value) + sizeof(std::uint64_t));
  }

  struct alignas(64) Lock {
    std::mutex mutex;
  };

  const std::size_t capacity;             // values a page can hold
  const std::size_t slots;                // a power of two
  std::unique_ptr<Value[]> values;        // slot s holds its page's values from s * capacity
  std::unique_ptr<std::uint64_t[]> tags;  // the page number + 1 a slot holds, 0 when empty
  std::array<Lock, kLocks> locks;
};

namespace {

// Sizes the format needs an entry to have at least.
constexpr std::size_t kNodeLeafEntryMin = 32;
constexpr std::size_t kBlockLeafEntryMin = 24;
constexpr std::size_t kChildEntryMin = 24;

constexpr std::size_t kLeafCacheBytes = std::size_t{1} << 20;
// A parent stands for some twenty leaves: a cache of an eighth of theirs
// reaches further than theirs does.
constexpr std::size_t kParentCacheBytes = std::size_t{1} << 17;

// One page buffer per thread: a read costs a read and a check, not an
// allocation. A page read with it gives its bytes back to it when done.
std::vector<std::uint8_t>& page_buffer() {
  thread_local std::vector<std::uint8_t> buffer;
  return buffer;
}

Result<BTreePage> read_page(const ReadAt& source, std::uint64_t offset, std::uint64_t bid, std::uint8_t page_type,
                            const PageLayout& layout) {
  std::vector<std::uint8_t>& buffer = page_buffer();
  buffer.resize(layout.page_size);
  if (auto read = source.read_at(offset, buffer); !read) return fail(std::move(read.error()));
  return parse_btree_page(std::move(buffer), offset, bid, page_type, layout);
}

void reuse_buffer(BTreePage& page) { page_buffer() = std::move(page.bytes); }

std::uint32_t page_crc(const BTreePage& page, const PageLayout& layout) {
  return read_u32_le(page.bytes, layout.page_data_size + 4);
}

std::uint64_t page_bid(const BTreePage& page, const PageLayout& layout) {
  return read_u64_le(page.bytes, layout.page_data_size + 8);
}

}  // namespace

LeafPages::LeafPages(std::shared_ptr<const ReadAt> source, std::uint8_t page_type, const PageLayout& layout,
                     std::uint64_t file_eof)
    : source_(std::move(source)),
      layout_(layout),
      page_type_(page_type),
      file_eof_(file_eof),
      key_mask_(page_type == kNodeBTreePage ? 0xFFFF'FFFFull : ~std::uint64_t{1}),
      parent_cache_(std::make_unique<Cache<ChildRef>>(layout.btree_entry_area / kChildEntryMin, kParentCacheBytes)),
      leaf_cache_(std::make_unique<Cache<Fields>>(
          layout.btree_entry_area / (page_type == kNodeBTreePage ? kNodeLeafEntryMin : kBlockLeafEntryMin),
          kLeafCacheBytes)) {}

LeafPages::~LeafPages() = default;

void LeafPages::add(const BTreePage& page, const BTreePage* parent) {
  // A leaf holds fewer entries than a byte counts: a 4 KiB page has room
  // for 169 of the smallest.
  static_assert(4096 / kBlockLeafEntryMin <= 0xFF);
  if (parent == nullptr) {
    if (!counts_.empty()) return;
    root_is_leaf_ = true;
    parents_.insert({.first_key = read_u64_le(page.entry(0), 0) & key_mask_,
                     .offset = page.offset,
                     .bid = page_bid(page, layout_),
                     .crc = page_crc(page, layout_)});
    counts_.push_back(static_cast<std::uint8_t>(page.entry_count));
    crcs_.push_back(page_crc(page, layout_));
    size_ = page.entry_count;
    return;
  }
  if (parent->offset != last_parent_) {
    // Empty children too, so that a child's number is its place in the parent.
    last_parent_ = parent->offset;
    parent_first_leaf_ = counts_.size();
    next_child_ = 0;
    parents_.insert({.first_key = read_u64_le(parent->entry(0), 0) & key_mask_,
                     .start = size_,
                     .first_leaf = parent_first_leaf_,
                     .offset = parent->offset,
                     .bid = page_bid(*parent, layout_),
                     .crc = page_crc(*parent, layout_)});
    counts_.resize(counts_.size() + parent->entry_count);
    crcs_.resize(crcs_.size() + parent->entry_count);
  }
  while (next_child_ < parent->entry_count && parse_child_ref(parent->entry(next_child_)).child.ib != page.offset)
    ++next_child_;
  // The walk came to the page from this parent: it is one of its children.
  if (next_child_ == parent->entry_count) return;
  counts_[parent_first_leaf_ + next_child_] = static_cast<std::uint8_t>(page.entry_count);
  crcs_[parent_first_leaf_ + next_child_] = page_crc(page, layout_);
  ++next_child_;
  size_ += page.entry_count;
}

void LeafPages::shrink_to_fit() {
  parents_.shrink_to_fit();
  counts_.shrink_to_fit();
  crcs_.shrink_to_fit();
}

std::size_t LeafPages::children(std::size_t parent, const ParentRef& ref) const noexcept {
  const std::uint64_t first = ref.first_leaf;
  const std::uint64_t end = parent + 1 < parents_.size() ? parents_.at(parent + 1).first_leaf : counts_.size();
  return static_cast<std::size_t>(end - first);
}

bool LeafPages::load_parent(const ParentRef& ref, std::size_t children, ChildRef* out) const {
  auto page = read_page(*source_, ref.offset, ref.bid, page_type_, layout_);
  if (!page) return false;
  bool same = page->level == 1 && page->entry_count == children && page_crc(*page, layout_) == ref.crc;
  for (std::size_t i = 0; same && i < children; ++i) {
    out[i] = parse_child_ref(page->entry(i));
    out[i].key &= key_mask_;
    same = i == 0 ? out[i].key == ref.first_key : out[i].key > out[i - 1].key;
  }
  reuse_buffer(*page);
  return same;
}

template <class Use>
auto LeafPages::with_parent(std::size_t parent, const ParentRef& ref, std::size_t children, Use&& use) const
    -> decltype(use(nullptr)) {
  if (root_is_leaf_) {
    const ChildRef self{.key = ref.first_key, .child = {.bid = ref.bid, .ib = ref.offset}};
    return use(&self);
  }
  return parent_cache_->with(
      parent, children, [&](ChildRef* out) { return load_parent(ref, children, out); }, use);
}

template <class Pick>
std::optional<LeafPages::Leaf> LeafPages::leaf_under(std::size_t parent, Pick&& pick) const {
  const ParentRef ref = parents_.at(parent);
  const std::size_t n = children(parent, ref);
  return with_parent(parent, ref, n, [&](const ChildRef* kids) -> std::optional<Leaf> {
    const std::optional<std::size_t> j = pick(ref, kids, n);
    if (!j || *j >= n) return std::nullopt;
    Leaf leaf{.number = static_cast<std::size_t>(ref.first_leaf) + *j,
              .start = ref.start,
              .lower = kids[*j].key,
              .upper = *j + 1 < n ? std::optional(kids[*j + 1].key) : std::nullopt,
              .page = kids[*j].child};
    for (std::size_t i = 0; i < *j; ++i) leaf.start += counts_[ref.first_leaf + i];
    return leaf;
  });
}

bool LeafPages::load_leaf(const Leaf& leaf, Fields* out) const {
  auto page = read_page(*source_, leaf.page.ib, leaf.page.bid, page_type_, layout_);
  if (!page) return false;
  bool same =
      page->level == 0 && page->entry_count == counts_[leaf.number] && page_crc(*page, layout_) == crcs_[leaf.number];
  // What the open's walk checked of each entry, checked again.
  for (std::size_t i = 0; same && i < page->entry_count; ++i) {
    const auto bytes = page->entry(i);
    if (page_type_ == kNodeBTreePage) {
      out[i] = NodeIndexTraits::fields(parse_node_entry(bytes));
    } else if (const auto e = parse_block_entry(bytes, file_eof_, layout_)) {
      out[i] = BlockIndexTraits::fields(*e);
    } else {
      same = false;
      break;
    }
    const std::uint64_t key = out[i][0] & key_mask_;
    same = (i == 0 ? key >= leaf.lower : key > (out[i - 1][0] & key_mask_)) && (!leaf.upper || key < *leaf.upper);
  }
  reuse_buffer(*page);
  return same;
}

template <class Use>
auto LeafPages::with_leaf(const Leaf& leaf, Use&& use) const -> decltype(use(nullptr)) {
  const std::size_t count = counts_[leaf.number];
  if (count == 0) return {};
  return leaf_cache_->with(
      leaf.number, count, [&](Fields* out) { return load_leaf(leaf, out); }, use);
}

std::optional<LeafPages::Found> LeafPages::find(std::uint64_t key) const {
  const auto parent = parents_.floor(key);
  if (!parent) return std::nullopt;
  const auto leaf = leaf_under(*parent, [&](const ParentRef&, const ChildRef* kids, std::size_t n) {
    // The last child whose keys may reach down to `key`; the parent's first
    // key is at most `key`, so there is one.
    const ChildRef* after =
        std::upper_bound(kids, kids + n, key, [](std::uint64_t k, const ChildRef& c) { return k < c.key; });
    return std::optional<std::size_t>(static_cast<std::size_t>(after - kids) - 1);
  });
  if (!leaf) return std::nullopt;
  return with_leaf(*leaf, [&](const Fields* entries) -> std::optional<Found> {
    const Fields* end = entries + counts_[leaf->number];
    const Fields* at = std::lower_bound(entries, end, key,
                                        [this](const Fields& e, std::uint64_t k) { return (e[0] & key_mask_) < k; });
    if (at == end || (at->front() & key_mask_) != key) return std::nullopt;
    return Found{.position = static_cast<std::size_t>(leaf->start) + static_cast<std::size_t>(at - entries),
                 .fields = *at};
  });
}

std::optional<LeafPages::Fields> LeafPages::at(std::size_t position) const {
  if (position >= size_) return std::nullopt;
  const auto parent = parents_.last_at_most(1, position);
  if (!parent) return std::nullopt;
  const auto leaf = leaf_under(*parent, [&](const ParentRef& ref, const ChildRef*, std::size_t n) {
    std::uint64_t start = ref.start;
    for (std::size_t j = 0; j < n; ++j) {
      start += counts_[ref.first_leaf + j];
      if (position < start) return std::optional<std::size_t>(j);
    }
    return std::optional<std::size_t>();
  });
  if (!leaf) return std::nullopt;
  return with_leaf(*leaf,
                   [&](const Fields* entries) -> std::optional<Fields> { return entries[position - leaf->start]; });
}

std::vector<std::uint64_t> LeafPages::offsets() const {
  std::vector<std::uint64_t> out;
  for (std::size_t p = 0; p < parents_.size(); ++p) {
    const ParentRef ref = parents_.at(p);
    const std::size_t n = children(p, ref);
    with_parent(p, ref, n, [&](const ChildRef* kids) {
      for (std::size_t j = 0; j < n; ++j) {
        if (counts_[ref.first_leaf + j] > 0) out.push_back(kids[j].child.ib);
      }
      return true;
    });
  }
  return out;
}

std::size_t LeafPages::memory_bytes() const noexcept {
  return parents_.memory_bytes() + counts_.capacity() * sizeof(std::uint8_t) +
         crcs_.capacity() * sizeof(std::uint32_t) + parent_cache_->memory_bytes() + leaf_cache_->memory_bytes();
}

}  // namespace pst
