// The node and block indexes: the leaf entries of the two B-trees, found
// once at open and never changed afterwards. An index holds them in one of
// two forms: packed in memory, or as a small directory of the B-tree's leaf
// pages that are read from the file again when an entry in them is wanted.
//
// Packed. A file may hold millions of entries and every block read looks one up, so
// the entries are packed: in key order, in groups of a fixed number, each
// field of an entry stored as its distance from the smallest value of that
// field in its group, in as many bits as the group's widest distance needs.
// Neighbouring entries have close NIDs, BIDs and offsets, so an entry of 24
// or 32 bytes takes a handful. Within a group every entry has the same width,
// so the entry at any position is found without decoding those before it; a
// lookup is a binary search over the groups' first keys (a small contiguous
// array) and then over the group's entries. A B-tree walk yields its leaves in
// ascending key order, so loading is a run of appends.
//
// Paged. Even packed, the entries of a big file take a few bytes each, and a
// process that holds several files open at once holds them all; the pages
// they came from are in the file already. A paged index keeps, for each page
// of the level above the leaves, its first key, where it starts in key
// order, its offset, BID and CRC (packed as above), and for each leaf only
// its entry count and CRC. It reads a leaf again, through the page above it,
// by way of two small caches of parsed pages whose size does not depend on
// the file's. A page read again is checked again, and must be the page the
// open checked, to its CRC; one that is not answers as if its entries (or,
// for a page above the leaves, all those below it) were absent, which every
// caller already reports as a missing node or block.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "pst/format/page/btree_page.h"

namespace pst {

class ReadAt;

// The entries of an index by position, decoded as they are read.
template <class Index, class Entry>
class PositionIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Entry;

  PositionIterator() = default;
  PositionIterator(const Index* index, std::size_t at) : index_(index), at_(at) {}

  Entry operator*() const { return index_->at(at_); }
  Entry operator[](difference_type n) const { return index_->at(at_ + static_cast<std::size_t>(n)); }
  PositionIterator& operator++() {
    ++at_;
    return *this;
  }
  PositionIterator operator++(int) {
    auto was = *this;
    ++at_;
    return was;
  }
  PositionIterator& operator--() {
    --at_;
    return *this;
  }
  PositionIterator& operator+=(difference_type n) {
    at_ += static_cast<std::size_t>(n);
    return *this;
  }
  PositionIterator operator+(difference_type n) const { return {index_, at_ + static_cast<std::size_t>(n)}; }
  difference_type operator-(const PositionIterator& o) const {
    return static_cast<difference_type>(at_) - static_cast<difference_type>(o.at_);
  }
  friend bool operator==(const PositionIterator& a, const PositionIterator& b) { return a.at_ == b.at_; }

 private:
  const Index* index_ = nullptr;
  std::size_t at_ = 0;
};

// Traits: `kFields` numbers an entry's fields, `fields(entry)` and
// `entry(fields)` convert both ways; field 0 orders entries as their keys do,
// `key_of(field 0)` is the key an entry is stored under, and `lookup(k)` turns
// a wanted key into that form.
template <class Entry, class Traits>
class PackedIndex {
 public:
  using Key = decltype(Traits::key_of(std::uint64_t{}));
  static constexpr std::size_t kFields = Traits::kFields;
  using Fields = std::array<std::uint64_t, kFields>;

  using const_iterator = PositionIterator<PackedIndex, Entry>;

  // Adds an entry; false (and nothing added) when its key is present already.
  // Entries that arrive in key order are packed as they come; one out of
  // order repacks the whole index, which only a caller building it by hand
  // ever asks for.
  bool insert(const Entry& entry) {
    const Key key = Traits::key(entry);
    if (size_ == 0 || last_key_ < key) {
      tail_.push_back(entry);
      ++size_;
      last_key_ = key;
      if (tail_.size() == (groups_.empty() ? kPlainUpTo : kGroup)) seal_tail();
      return true;
    }
    if (position(key)) return false;
    std::vector<Entry> all(begin(), end());
    all.insert(std::lower_bound(all.begin(), all.end(), key, [](const Entry& e, Key k) { return Traits::key(e) < k; }),
               entry);
    *this = PackedIndex();
    for (const Entry& e : all) insert(e);
    return true;
  }

  // The entry stored under `key`, or none.
  [[nodiscard]] std::optional<Entry> find(Key wanted) const {
    const auto at = position(wanted);
    if (!at) return std::nullopt;
    return at_unchecked(*at);
  }

  // Where the entry stored under `key` stands in key order, or none.
  [[nodiscard]] std::optional<std::size_t> position(Key wanted) const {
    const Key key = Traits::lookup(wanted);
    if (size_ == 0 || key > last_key_) return std::nullopt;
    if (!tail_.empty() && !(key < Traits::key(tail_.front()))) {
      auto at =
          std::lower_bound(tail_.begin(), tail_.end(), key, [](const Entry& e, Key k) { return Traits::key(e) < k; });
      if (at == tail_.end() || Traits::key(*at) != key) return std::nullopt;
      return groups_.size() * kGroup + static_cast<std::size_t>(at - tail_.begin());
    }
    auto after = std::upper_bound(firsts_.begin(), firsts_.end(), key);
    if (after == firsts_.begin()) return std::nullopt;
    const std::size_t g = static_cast<std::size_t>(after - firsts_.begin()) - 1;
    const std::size_t lo = last_in_group(g, key);
    if (key_in_group(g, lo) != key) return std::nullopt;
    return g * kGroup + lo;
  }

  // The entry at `position` < size(), in key order.
  [[nodiscard]] Entry at(std::size_t position) const { return at_unchecked(position); }

  // The last position whose key is at most `key`, or none.
  [[nodiscard]] std::optional<std::size_t> floor(Key key) const {
    if (size_ == 0) return std::nullopt;
    if (!tail_.empty() && !(key < Traits::key(tail_.front()))) {
      const auto after =
          std::upper_bound(tail_.begin(), tail_.end(), key, [](Key k, const Entry& e) { return k < Traits::key(e); });
      return groups_.size() * kGroup + static_cast<std::size_t>(after - tail_.begin()) - 1;
    }
    const auto after = std::upper_bound(firsts_.begin(), firsts_.end(), key);
    if (after == firsts_.begin()) return std::nullopt;
    const std::size_t g = static_cast<std::size_t>(after - firsts_.begin()) - 1;
    return g * kGroup + last_in_group(g, key);
  }

  // The last position whose field `f` is at most `value`, or none, for a
  // field that never decreases from one position to the next (the key, or
  // a running count).
  [[nodiscard]] std::optional<std::size_t> last_at_most(std::size_t f, std::uint64_t value) const {
    if (size_ == 0) return std::nullopt;
    if (!tail_.empty() && Traits::fields(tail_.front())[f] <= value) {
      const auto after = std::upper_bound(tail_.begin(), tail_.end(), value,
                                          [f](std::uint64_t v, const Entry& e) { return v < Traits::fields(e)[f]; });
      return groups_.size() * kGroup + static_cast<std::size_t>(after - tail_.begin()) - 1;
    }
    const auto after = std::upper_bound(groups_.begin(), groups_.end(), value,
                                        [f](std::uint64_t v, const Group& g) { return v < g.base[f]; });
    if (after == groups_.begin()) return std::nullopt;
    const std::size_t g = static_cast<std::size_t>(after - groups_.begin()) - 1;
    const Group& group = groups_[g];
    std::uint64_t field_bit = group.bit;
    for (std::size_t i = 0; i < f; ++i) field_bit += group.width[i];
    const auto value_at = [&](std::size_t j) {
      return group.base[f] + read_bits(field_bit + j * group.record, group.width[f]);
    };
    // The group's first value is at most `value`, as in position().
    std::size_t lo = 0;
    for (std::size_t step = kGroup / 2; step > 0; step /= 2) {
      lo += step & (std::size_t{0} - static_cast<std::size_t>(!(value < value_at(lo + step))));
    }
    return g * kGroup + lo;
  }

  // Gives back the room that growing by appends left over, once the index
  // is loaded.
  void shrink_to_fit() {
    firsts_.shrink_to_fit();
    groups_.shrink_to_fit();
    bits_.shrink_to_fit();
    tail_.shrink_to_fit();
  }

  // The bytes the index holds, for budgets and benchmarks.
  [[nodiscard]] std::size_t memory_bytes() const noexcept {
    return firsts_.capacity() * sizeof(Key) + groups_.capacity() * sizeof(Group) +
           bits_.capacity() * sizeof(std::uint64_t) + tail_.capacity() * sizeof(Entry);
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // In ascending key order.
  [[nodiscard]] const_iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] const_iterator end() const noexcept { return {this, size_}; }

 private:
  // Entries a group holds: wider groups cost fewer headers but more bits per
  // field, as their values spread further.
  static constexpr std::size_t kGroup = 32;
  // A small index stays a plain list, as fast to search as can be, until it
  // holds this many entries (a multiple of kGroup), or as many as the traits
  // say.
  static constexpr std::size_t kPlainUpTo = [] {
    if constexpr (requires { Traits::kPlainUpTo; }) {
      return Traits::kPlainUpTo;
    } else {
      return std::size_t{4096};
    }
  }();
  static_assert(kPlainUpTo % kGroup == 0 && kPlainUpTo > 0);

  struct Group {
    Fields base{};                              // the smallest value of each field
    std::uint64_t bit = 0;                      // where the group's first entry starts in `bits_`
    std::uint16_t record = 0;                   // bits an entry takes
    std::array<std::uint8_t, kFields> width{};  // bits of each field's distance from its base
  };

  [[nodiscard]] std::uint64_t read_bits(std::uint64_t at, unsigned width) const noexcept {
    if constexpr (std::endian::native == std::endian::little) {
      // Most fields fit in the eight bytes from the one they start in.
      if (width <= 56) {
        std::uint64_t bytes;
        std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(bits_.data()) + (at >> 3), sizeof bytes);
        return (bytes >> (at & 7)) & ((std::uint64_t{1} << width) - 1);
      }
    }
    if (width == 0) return 0;
    const std::uint64_t* word = bits_.data() + (at >> 6);
    const unsigned shift = static_cast<unsigned>(at & 63);
    std::uint64_t value = word[0] >> shift;
    if (shift + width > 64) value |= word[1] << (64 - shift);
    return width == 64 ? value : value & ((std::uint64_t{1} << width) - 1);
  }

  void write_bits(std::uint64_t at, unsigned width, std::uint64_t value) {
    if (width == 0) return;
    std::uint64_t* word = bits_.data() + (at >> 6);
    const unsigned shift = static_cast<unsigned>(at & 63);
    word[0] |= value << shift;
    if (shift + width > 64) word[1] |= value >> (64 - shift);
  }

  [[nodiscard]] Key key_in_group(std::size_t g, std::size_t j) const {
    const Group& group = groups_[g];
    return Traits::key_of(group.base[0] + read_bits(group.bit + j * group.record, group.width[0]));
  }

  // Of group g, whose first key is at most `key`, the last entry whose key is.
  // Each half is picked without a branch, as a lookup's keys are as good as
  // random and a branch would be mispredicted half the time.
  [[nodiscard]] std::size_t last_in_group(std::size_t g, Key key) const {
    std::size_t lo = 0;
    for (std::size_t step = kGroup / 2; step > 0; step /= 2) {
      lo += step & (std::size_t{0} - static_cast<std::size_t>(!(key < key_in_group(g, lo + step))));
    }
    return lo;
  }

  [[nodiscard]] Entry at_unchecked(std::size_t position) const {
    const std::size_t g = position / kGroup;
    if (g >= groups_.size()) return tail_[position - groups_.size() * kGroup];
    const Group& group = groups_[g];
    std::uint64_t at = group.bit + (position % kGroup) * group.record;
    Fields fields;
    for (std::size_t f = 0; f < kFields; ++f) {
      fields[f] = group.base[f] + read_bits(at, group.width[f]);
      at += group.width[f];
    }
    return Traits::entry(fields);
  }

  // Packs the tail, a whole number of groups.
  void seal_tail() {
    for (std::size_t from = 0; from < tail_.size(); from += kGroup) seal_group(&tail_[from]);
    tail_.clear();
  }

  void seal_group(const Entry* entries) {
    Group group;
    std::array<Fields, kGroup> values;
    for (std::size_t i = 0; i < kGroup; ++i) values[i] = Traits::fields(entries[i]);
    group.base = values[0];
    Fields top = values[0];
    for (const Fields& v : values) {
      for (std::size_t f = 0; f < kFields; ++f) {
        group.base[f] = std::min(group.base[f], v[f]);
        top[f] = std::max(top[f], v[f]);
      }
    }
    unsigned record = 0;
    for (std::size_t f = 0; f < kFields; ++f) {
      group.width[f] = static_cast<std::uint8_t>(std::bit_width(top[f] - group.base[f]));
      record += group.width[f];
    }
    group.record = static_cast<std::uint16_t>(record);
    // One spare word always ends `bits_`, so a read never runs past it.
    if (bits_.empty()) bits_.push_back(0);
    group.bit = (bits_.size() - 1) * 64;
    bits_.resize(bits_.size() + (kGroup * record + 63) / 64);
    std::uint64_t at = group.bit;
    for (const Fields& v : values) {
      for (std::size_t f = 0; f < kFields; ++f) {
        write_bits(at, group.width[f], v[f] - group.base[f]);
        at += group.width[f];
      }
    }
    firsts_.push_back(Traits::key(entries[0]));
    groups_.push_back(group);
  }

  std::vector<Key> firsts_;  // the first key of each group
  std::vector<Group> groups_;
  std::vector<std::uint64_t> bits_;
  std::vector<Entry> tail_;  // the last entries, not yet packed
  std::size_t size_ = 0;
  Key last_key_{};
};

struct NodeIndexTraits {
  static constexpr std::size_t kFields = 4;
  static std::uint32_t key_of(std::uint64_t nid) noexcept { return static_cast<std::uint32_t>(nid); }
  static std::uint32_t key(const NodeEntry& e) noexcept { return e.nid; }
  static std::uint32_t lookup(std::uint32_t nid) noexcept { return nid; }
  static std::array<std::uint64_t, kFields> fields(const NodeEntry& e) noexcept {
    return {e.nid, e.bid_data, e.bid_sub, e.nid_parent};
  }
  static NodeEntry entry(const std::array<std::uint64_t, kFields>& f) noexcept {
    return {.bid_data = f[1],
            .bid_sub = f[2],
            .nid = static_cast<std::uint32_t>(f[0]),
            .nid_parent = static_cast<std::uint32_t>(f[3])};
  }
};

// Bit 0 of a BID is reserved: blocks are stored and looked up without it.
// Keys are unique, so BIDs as stored sort as their keys do.
struct BlockIndexTraits {
  static constexpr std::size_t kFields = 4;
  static std::uint64_t key_of(std::uint64_t bid) noexcept { return bid & ~std::uint64_t{1}; }
  static std::uint64_t key(const BlockEntry& e) noexcept { return key_of(e.bid); }
  static std::uint64_t lookup(std::uint64_t bid) noexcept { return key_of(bid); }
  static std::array<std::uint64_t, kFields> fields(const BlockEntry& e) noexcept {
    return {e.bid, e.ib, e.cb, e.ref_count};
  }
  static BlockEntry entry(const std::array<std::uint64_t, kFields>& f) noexcept {
    return {
        .bid = f[0], .ib = f[1], .cb = static_cast<std::uint16_t>(f[2]), .ref_count = static_cast<std::uint16_t>(f[3])};
  }
};

// A page of the level above the leaves, as a paged index's directory holds
// it: `first_key` is its first entry's key, `start` the position in the
// index of the first entry below it, `first_leaf` the number of its first
// child among all leaves; `offset`, `bid` and `crc` name the page and what
// it read as at the open.
struct ParentRef {
  std::uint64_t first_key = 0;
  std::uint64_t start = 0;
  std::uint64_t first_leaf = 0;
  std::uint64_t offset = 0;
  std::uint64_t bid = 0;
  std::uint64_t crc = 0;
};

struct ParentRefTraits {
  static constexpr std::size_t kFields = 6;
  // A parent ref is large, and looking one up is a small part of a lookup.
  static constexpr std::size_t kPlainUpTo = 128;
  static std::uint64_t key_of(std::uint64_t first_key) noexcept { return first_key; }
  static std::uint64_t key(const ParentRef& e) noexcept { return e.first_key; }
  static std::uint64_t lookup(std::uint64_t key) noexcept { return key; }
  static std::array<std::uint64_t, kFields> fields(const ParentRef& e) noexcept {
    return {e.first_key, e.start, e.first_leaf, e.offset, e.bid, e.crc};
  }
  static ParentRef entry(const std::array<std::uint64_t, kFields>& f) noexcept {
    return {.first_key = f[0], .start = f[1], .first_leaf = f[2], .offset = f[3], .bid = f[4], .crc = f[5]};
  }
};

// The leaf pages of one B-tree of a file, read when an entry in them is
// wanted. Entries come out as the fields of the node or block index's traits.
// Safe to read from several threads at once.
//
// Of each leaf only its entry count and its CRC at the open are held; where
// a leaf lies is read from the page above it, itself held in a directory.
// A tree's leaves are some fifteen to twenty times its parents, so all this
// takes about six bytes a leaf, where a directory of the leaves took
// fourteen: on a file of a few hundred thousand messages, half a megabyte
// less.
class LeafPages {
 public:
  using Fields = std::array<std::uint64_t, 4>;
  struct Found {
    std::size_t position = 0;
    Fields fields{};
  };

  // The pages of a tree of `page_type` pages in a file of `layout` that ends
  // (for its blocks) at `file_eof`, read through `source`.
  LeafPages(std::shared_ptr<const ReadAt> source, std::uint8_t page_type, const PageLayout& layout,
            std::uint64_t file_eof);
  ~LeafPages();
  LeafPages(const LeafPages&) = delete;
  LeafPages& operator=(const LeafPages&) = delete;

  // The open's walk hands over each leaf page that holds entries, checked,
  // in key order, with the page above it (none when the leaf is the root).
  void add(const BTreePage& page, const BTreePage* parent);
  void shrink_to_fit();

  // The entry stored under the key (bit 0 of a BID cleared), or none; none
  // too when its page, or the one above it, no longer reads as it did.
  [[nodiscard]] std::optional<Found> find(std::uint64_t key) const;
  // The entry at `position` < size(), or none when its page, or the one
  // above it, no longer reads as it did.
  [[nodiscard]] std::optional<Fields> at(std::size_t position) const;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // Offsets of the leaf pages that hold entries, in key order; those under
  // a page that no longer reads as it did are left out.
  [[nodiscard]] std::vector<std::uint64_t> offsets() const;
  [[nodiscard]] std::size_t memory_bytes() const noexcept;

 private:
  template <class Value>
  struct Cache;
  // A leaf as a lookup finds it: its place and what the open found of it.
  struct Leaf {
    std::size_t number = 0;
    std::uint64_t start = 0;             // the position of its first entry
    std::uint64_t lower = 0;             // its keys are at least this
    std::optional<std::uint64_t> upper;  // and less than this
    Bref page;
  };

  // Children of parent `parent`, whose entry is `ref`, the open met, empty
  // leaves among them.
  [[nodiscard]] std::size_t children(std::size_t parent, const ParentRef& ref) const noexcept;
  template <class Use>
  auto with_parent(std::size_t parent, const ParentRef& ref, std::size_t children, Use&& use) const
      -> decltype(use(nullptr));
  [[nodiscard]] bool load_parent(const ParentRef& ref, std::size_t children, ChildRef* out) const;
  // The leaf under `parent` that `pick(ref, children, count)` names.
  template <class Pick>
  [[nodiscard]] std::optional<Leaf> leaf_under(std::size_t parent, Pick&& pick) const;
  template <class Use>
  auto with_leaf(const Leaf& leaf, Use&& use) const -> decltype(use(nullptr));
  [[nodiscard]] bool load_leaf(const Leaf& leaf, Fields* out) const;

  std::shared_ptr<const ReadAt> source_;
  PageLayout layout_;
  std::uint8_t page_type_;
  std::uint64_t file_eof_;
  std::uint64_t key_mask_;  // what of an entry's field 0 is its key
  PackedIndex<ParentRef, ParentRefTraits> parents_;
  // A tree of one leaf has no page above it: the leaf is its own parent.
  bool root_is_leaf_ = false;
  // Of every child of the parents held, in key order; empty leaves too.
  std::vector<std::uint8_t> counts_;
  std::vector<std::uint32_t> crcs_;
  // The parent the open's walk is under: its offset, its first leaf, and
  // the first of its children not yet met.
  std::uint64_t last_parent_ = ~std::uint64_t{0};
  std::size_t parent_first_leaf_ = 0;
  std::size_t next_child_ = 0;
  std::size_t size_ = 0;
  std::unique_ptr<Cache<ChildRef>> parent_cache_;
  std::unique_ptr<Cache<Fields>> leaf_cache_;
};

// An index in either form; the packed one unless made paged.
template <class Entry, class Traits>
class SortedIndex {
 public:
  using Key = typename PackedIndex<Entry, Traits>::Key;

  using const_iterator = PositionIterator<SortedIndex, Entry>;

  SortedIndex() = default;
  // An empty index over `pages`, filled by add_from_leaf() during the walk.
  explicit SortedIndex(std::shared_ptr<LeafPages> pages) : paged_(std::move(pages)) {}

  // Adds an entry to a packed index, as PackedIndex::insert does; a paged
  // index takes its entries from the walk only, and refuses.
  bool insert(const Entry& entry) { return !paged_ && packed_.insert(entry); }

  // Entry `i` of a checked leaf page under `parent`, in the walk's key
  // order; false (and nothing added) when its key is present already.
  bool add_from_leaf(const BTreePage& page, std::size_t i, const Entry& entry, const BTreePage* parent) {
    if (!paged_) return packed_.insert(entry);
    const Key key = Traits::key(entry);
    if (paged_->size() > 0 && !(last_key_ < key)) return false;
    last_key_ = key;
    if (i == 0) paged_->add(page, parent);
    return true;
  }

  // The entry stored under `key`, or none.
  [[nodiscard]] std::optional<Entry> find(Key wanted) const {
    if (!paged_) return packed_.find(wanted);
    const auto found = paged_->find(Traits::lookup(wanted));
    if (!found) return std::nullopt;
    return from(found->fields);
  }

  // Where the entry stored under `key` stands in key order, or none.
  [[nodiscard]] std::optional<std::size_t> position(Key wanted) const {
    if (!paged_) return packed_.position(wanted);
    const auto found = paged_->find(Traits::lookup(wanted));
    if (!found) return std::nullopt;
    return found->position;
  }

  // The entry at `position` < size(), in key order; in a paged index whose
  // page no longer reads as it did, an entry of zeros, which names no node
  // or block.
  [[nodiscard]] Entry at(std::size_t position) const {
    if (!paged_) return packed_.at(position);
    const auto fields = paged_->at(position);
    return fields ? from(*fields) : Entry{};
  }

  void shrink_to_fit() {
    if (paged_) {
      paged_->shrink_to_fit();
    } else {
      packed_.shrink_to_fit();
    }
  }

  // The bytes the index holds, for budgets and benchmarks.
  [[nodiscard]] std::size_t memory_bytes() const noexcept {
    return paged_ ? paged_->memory_bytes() : packed_.memory_bytes();
  }

  [[nodiscard]] std::size_t size() const noexcept { return paged_ ? paged_->size() : packed_.size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // In ascending key order.
  [[nodiscard]] const_iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] const_iterator end() const noexcept { return {this, size()}; }

  // The leaf pages a paged index reads, or none.
  [[nodiscard]] const LeafPages* pages() const noexcept { return paged_.get(); }

 private:
  static Entry from(const LeafPages::Fields& f) {
    static_assert(Traits::kFields == std::tuple_size_v<LeafPages::Fields>);
    typename PackedIndex<Entry, Traits>::Fields fields{};
    std::copy(f.begin(), f.end(), fields.begin());
    return Traits::entry(fields);
  }

  PackedIndex<Entry, Traits> packed_;
  std::shared_ptr<LeafPages> paged_;
  Key last_key_{};
};

// NID -> NodeEntry.
using NodeIndex = SortedIndex<NodeEntry, NodeIndexTraits>;
// BID with bit 0 cleared -> BlockEntry.
using BlockIndex = SortedIndex<BlockEntry, BlockIndexTraits>;

}  // namespace pst
