#include "pst/format/ndb/index.h"

#include <mutex>

#include "pst/format/byte_source.h"
#include "pst/format/le.h"

namespace pst {

// Parsed pages, direct-mapped by leaf number: neighbouring leaves, which a
// walk through a file in key order reads one after another, never evict each
// other. A slot's lock covers only copying into or out of it; a page is read
// and checked with no lock held.
struct LeafPages::Cache {
  // What the cache may hold, whatever the file's size.
  static constexpr std::size_t kBytes = std::size_t{1} << 20;
  static constexpr std::size_t kLocks = 64;

  explicit Cache(std::size_t per_page)
      : capacity(per_page),
        slots(std::bit_floor(std::max<std::size_t>(1, kBytes / (per_page * sizeof(Fields))))),
        // Left unset: the pages of a big block stay untouched until a slot is used.
        entries(new Fields[slots * per_page]),
        tags(std::make_unique<std::uint64_t[]>(slots)) {}

  struct alignas(64) Lock {
    std::mutex mutex;
  };

  const std::size_t capacity;  // entries a page can hold
  const std::size_t slots;     // a power of two
  std::unique_ptr<Fields[]> entries;     // slot s holds its page's entries from s * capacity
  std::unique_ptr<std::uint64_t[]> tags;  // the leaf number + 1 a slot holds, 0 when empty
  std::array<Lock, kLocks> locks;
};

namespace {

// Sizes the format needs a leaf entry to have at least.
constexpr std::size_t kNodeLeafEntryMin = 32;
constexpr std::size_t kBlockLeafEntryMin = 24;

}  // namespace

LeafPages::LeafPages(std::shared_ptr<const ReadAt> source, std::uint8_t page_type, const PageLayout& layout,
                     std::uint64_t file_eof)
    : source_(std::move(source)),
      layout_(layout),
      page_type_(page_type),
      file_eof_(file_eof),
      key_mask_(page_type == kNodeBTreePage ? 0xFFFF'FFFFull : ~std::uint64_t{1}),
      cache_(std::make_unique<Cache>(layout.btree_entry_area /
                                     (page_type == kNodeBTreePage ? kNodeLeafEntryMin : kBlockLeafEntryMin))) {}

LeafPages::~LeafPages() = default;

void LeafPages::add(const BTreePage& page) {
  const LeafRef ref{.first_key = read_u64_le(page.entry(0), 0) & key_mask_,
                    .start = size_,
                    .count = page.entry_count,
                    .offset = page.offset,
                    .bid = read_u64_le(page.bytes, layout_.page_data_size + 8),
                    .crc = read_u32_le(page.bytes, layout_.page_data_size + 4)};
  directory_.insert(ref);
  size_ += page.entry_count;
}

bool LeafPages::load(const LeafRef& ref, Fields* out) const {
  // One page buffer per thread: a miss costs a read and a check, not an allocation.
  thread_local std::vector<std::uint8_t> buffer;
  buffer.resize(layout_.page_size);
  if (!source_->read_at(ref.offset, buffer)) return false;
  auto page = parse_btree_page(std::move(buffer), ref.offset, ref.bid, page_type_, layout_);
  if (!page) return false;
  bool same = page->level == 0 && page->entry_count == ref.count &&
              read_u32_le(page->bytes, layout_.page_data_size + 4) == ref.crc;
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
    same = i == 0 ? key == ref.first_key : key > (out[i - 1][0] & key_mask_);
  }
  buffer = std::move(page->bytes);
  return same;
}

template <class Use>
auto LeafPages::with_leaf(std::size_t leaf, const LeafRef& ref, Use&& use) const -> decltype(use(nullptr)) {
  Cache& cache = *cache_;
  const std::size_t slot = leaf & (cache.slots - 1);
  Fields* held = &cache.entries[slot * cache.capacity];
  std::mutex& mutex = cache.locks[slot % Cache::kLocks].mutex;
  {
    const std::lock_guard lock(mutex);
    if (cache.tags[slot] == leaf + 1) return use(held);
  }
  thread_local std::vector<Fields> loaded;
  loaded.resize(cache.capacity);
  if (!load(ref, loaded.data())) return {};
  {
    const std::lock_guard lock(mutex);
    std::copy_n(loaded.begin(), ref.count, held);
    cache.tags[slot] = leaf + 1;
  }
  return use(loaded.data());
}

std::optional<LeafPages::Found> LeafPages::find(std::uint64_t key) const {
  const auto leaf = directory_.floor(key);
  if (!leaf) return std::nullopt;
  const LeafRef ref = directory_.at(*leaf);
  return with_leaf(*leaf, ref, [&](const Fields* entries) -> std::optional<Found> {
    const Fields* end = entries + ref.count;
    const Fields* at = std::lower_bound(entries, end, key, [this](const Fields& e, std::uint64_t k) {
      return (e[0] & key_mask_) < k;
    });
    if (at == end || (at->front() & key_mask_) != key) return std::nullopt;
    return Found{.position = static_cast<std::size_t>(ref.start) + static_cast<std::size_t>(at - entries),
                 .fields = *at};
  });
}

std::optional<LeafPages::Fields> LeafPages::at(std::size_t position) const {
  if (position >= size_) return std::nullopt;
  const auto leaf = directory_.last_at_most(1, position);
  if (!leaf) return std::nullopt;
  const LeafRef ref = directory_.at(*leaf);
  return with_leaf(*leaf, ref, [&](const Fields* entries) -> std::optional<Fields> {
    return entries[position - ref.start];
  });
}

std::vector<std::uint64_t> LeafPages::offsets() const {
  std::vector<std::uint64_t> out;
  out.reserve(directory_.size());
  for (const LeafRef& ref : directory_) out.push_back(ref.offset);
  return out;
}

std::size_t LeafPages::memory_bytes() const noexcept {
  return directory_.memory_bytes() + sizeof(Cache) +
         cache_->slots * (cache_->capacity * sizeof(Fields) + sizeof(std::uint64_t));
}

}  // namespace pst
