// What dedup holds while it finds the copies in a store, sized by what it
// holds: the keys met so far (while the copy is written) and the groups of
// copies found (until the report is written, the proof of the output
// between). Beside a convert of the same store, which holds a few bytes a
// message, these are most of what dedup adds to the peak, so each is kept
// in as few bytes a message as its use allows.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/rewrite/dedup.h"

namespace pst::engine {

// Each key met so far with the value it was first given. The keys lie side
// by side in the order met, each with its value, 20 bytes apiece, in room
// reserved at once for the most that can come (pages not yet written cost
// nothing), so it never moves; a table of 4-byte places finds them, at
// least a seventh of its places free and doubled as keys come. Two keys
// are one only when all 16 bytes agree: the table's use of the first eight
// decides only where a search begins.
class FirstKeys {
 public:
  explicit FirstKeys(std::uint64_t most);

  // The value held for `key`, which the caller may change, and whether the
  // key is new, given `value` now.
  struct Found {
    std::uint32_t& value;
    bool fresh;
  };
  Found find_or_add(const CopyKey& key, std::uint32_t value);

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  // Every key forgotten; the room stays for the next ones.
  void clear() noexcept;
  // Every key forgotten and the room given back.
  void release() noexcept;

 private:
  struct Entry {
    CopyKey key;
    std::uint32_t value;
  };
  [[nodiscard]] std::size_t home(const CopyKey& key) const noexcept;
  [[nodiscard]] std::size_t next(std::size_t at) const noexcept { return at + 1 == places_.size() ? 0 : at + 1; }
  void place(std::uint32_t index) noexcept;
  void grow();

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> places_;  // 0: free; else 1 + the key's index in `entries_`
};

// The groups of copies found, each its kept message and its copies, written
// as they are found into two lists of varints, each number as its step from
// the one before: a group of two in a store merged with itself costs some 5
// bytes where records of it would take 20. Messages are numbered in plan
// order; groups in the order their first copy was met.
class CopyGroups {
 public:
  struct Member {
    std::uint32_t number;  // in plan order
    std::uint32_t nid;
  };
  struct Copy {
    std::uint32_t group;
    Member member;
  };

  // A new group, `kept` its first message: its number.
  std::uint32_t add_group(Member kept);
  // A copy in `group`, after every copy added before it in plan order.
  void add_copy(std::uint32_t group, Member copy);

  [[nodiscard]] std::uint64_t groups() const noexcept { return groups_; }
  [[nodiscard]] std::uint64_t copies() const noexcept { return copies_; }
  // The bytes the lists hold (their buffers' capacities).
  [[nodiscard]] std::size_t held_bytes() const noexcept { return kept_.capacity() + copied_.capacity(); }

  // The copies in plan order, each with its group.
  class CopyReader {
   public:
    explicit CopyReader(const CopyGroups& groups) : groups_(groups) {}
    // The next copy into `out`; false past the last.
    bool next(Copy& out) noexcept;

   private:
    const CopyGroups& groups_;
    std::size_t at_ = 0;
    Copy last_{0, {0, 0}};
  };

  // The kept messages of the first `n` groups (fewer when there are fewer).
  [[nodiscard]] std::vector<Member> first_kept(std::size_t n) const;

  // Each group in order, its kept message and its copies in plan order.
  // The copies of at most `window` groups are held at a time, each window
  // a read of the copies' list.
  void each_group(std::size_t window,
                  const std::function<void(const Member& kept, std::span<const Copy> copies)>& each) const;

 private:
  std::vector<std::uint8_t> kept_;    // by group: the step of its number and of its NID
  std::vector<std::uint8_t> copied_;  // in plan order: the step of its number, of its group and of its NID
  Member last_kept_{0, 0};
  Copy last_copy_{0, {0, 0}};
  std::uint64_t groups_ = 0;
  std::uint64_t copies_ = 0;
};

}  // namespace pst::engine
