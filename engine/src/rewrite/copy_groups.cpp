/*
 * Finds repeated keys and records the groups they form in compact lists. FirstKeys keeps its keys
 * in arrival order and finds them through places_, an open-addressed table probed one place at a
 * time. CopyGroups appends kept messages and copies as varint steps from the one before, so its
 * lists can be decoded only from the front and in the field order they were written.
 */
#include "engine/rewrite/copy_groups.h"

#include <algorithm>
#include <cstring>

namespace pst::engine {
namespace {

// Seven bits a byte, lowest first, the top bit set while more follow: 300 is 0xAC 0x02.
void put(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}

// A step either way, zigzagged so that a small one back is a small number.
void put_step(std::vector<std::uint8_t>& out, std::uint32_t from, std::uint32_t to) {
  const std::int64_t step = std::int64_t{to} - std::int64_t{from};
  // A step of -3 becomes 5 and one of 3 becomes 6, so both take one byte.
  put(out, (static_cast<std::uint64_t>(step) << 1) ^ static_cast<std::uint64_t>(step >> 63));
}

std::uint64_t get(const std::vector<std::uint8_t>& in, std::size_t& at) noexcept {
  std::uint64_t v = 0;
  for (unsigned shift = 0; at < in.size() && shift < 64; shift += 7) {
    const std::uint8_t byte = in[at++];
    v |= std::uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) break;
  }
  return v;
}

std::uint32_t get_step(const std::vector<std::uint8_t>& in, std::size_t& at, std::uint32_t from) noexcept {
  const std::uint64_t z = get(in, at);
  const std::int64_t step = static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
  return static_cast<std::uint32_t>(std::int64_t{from} + step);
}

}  // namespace

FirstKeys::FirstKeys(std::uint64_t most) {
  entries_.reserve(static_cast<std::size_t>(most));
  places_.resize(8);
}

std::size_t FirstKeys::home(const CopyKey& key) const noexcept {
  // A SHA-256's bytes are as even as any hash's.
  std::uint64_t hash = 0;
  std::memcpy(&hash, key.data(), sizeof hash);
  // Scales the hash to the table without a division: a hash halfway through the 64-bit range gives
  // place 4 of 8.
  return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * places_.size()) >> 64);
}

FirstKeys::Found FirstKeys::find_or_add(const CopyKey& key, std::uint32_t value) {
  std::size_t at = home(key);
  for (; places_[at] != 0; at = next(at)) {
    Entry& entry = entries_[places_[at] - 1];
    if (entry.key == key) return {entry.value, false};
  }
  entries_.push_back({key, value});
  places_[at] = static_cast<std::uint32_t>(entries_.size());
  // A free place ends every search.
  if (entries_.size() >= places_.size() - places_.size() / 7) grow();
  return {entries_.back().value, true};
}

void FirstKeys::place(std::uint32_t index) noexcept {
  std::size_t at = home(entries_[index].key);
  while (places_[at] != 0) at = next(at);
  places_[at] = index + 1;
}

// With 8 places the seventh key brings this on, as 8 - 8 / 7 is 7. Only places_ is rebuilt, so
// references into entries_ stay good.
void FirstKeys::grow() {
  const std::size_t size = places_.size() * 2;
  // Made again from the keys themselves: the old places go first.
  std::vector<std::uint32_t>().swap(places_);
  places_.resize(size);
  for (std::uint32_t i = 0; i < entries_.size(); ++i) place(i);
}

void FirstKeys::clear() noexcept {
  if (entries_.size() * 8 < places_.size()) {
    // Few keys in a large table: each one's place freed, not every place.
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      // This walk stops only at i + 1, not at a free place, so places already freed for earlier
      // keys can't cut it short.
      std::size_t at = home(entries_[i].key);
      while (places_[at] != i + 1) at = next(at);
      places_[at] = 0;
    }
  } else {
    std::fill(places_.begin(), places_.end(), 0);
  }
  entries_.clear();
}

void FirstKeys::release() noexcept {
  std::vector<Entry>().swap(entries_);
  // Eight free places stay, since a search needs one to end on.
  std::vector<std::uint32_t>(8).swap(places_);
}

std::uint32_t CopyGroups::add_group(Member kept) {
  // Signed, as groups come in the order of their first copies: message 9 may be kept before
  // message 4, a step of -5.
  put_step(kept_, last_kept_.number, kept.number);
  put_step(kept_, last_kept_.nid, kept.nid);
  last_kept_ = kept;
  return static_cast<std::uint32_t>(groups_++);
}

void CopyGroups::add_copy(std::uint32_t group, Member copy) {
  // Numbers only rise in plan order, so this step needs no sign; the group and NID may go back.
  put(copied_, copy.number - last_copy_.member.number);
  put_step(copied_, last_copy_.group, group);
  put_step(copied_, last_copy_.member.nid, copy.nid);
  last_copy_ = {group, copy};
  ++copies_;
}

bool CopyGroups::CopyReader::next(Copy& out) noexcept {
  const std::vector<std::uint8_t>& in = groups_.copied_;
  if (at_ >= in.size()) return false;
  last_.member.number += static_cast<std::uint32_t>(get(in, at_));
  last_.group = get_step(in, at_, last_.group);
  last_.member.nid = get_step(in, at_, last_.member.nid);
  out = last_;
  return true;
}

std::vector<CopyGroups::Member> CopyGroups::first_kept(std::size_t n) const {
  std::vector<Member> kept;
  Member last{0, 0};
  for (std::size_t at = 0; kept.size() < n && at < kept_.size();) {
    last.number = get_step(kept_, at, last.number);
    last.nid = get_step(kept_, at, last.nid);
    kept.push_back(last);
  }
  return kept;
}

// Each window decodes the whole copies' list again: 10 groups with a window of 4 take three reads.
// The kept list is already in group order, so kept_at runs through it once across all windows.
void CopyGroups::each_group(std::size_t window,
                            const std::function<void(const Member& kept, std::span<const Copy> copies)>& each) const {
  window = std::max<std::size_t>(window, 1);
  std::size_t kept_at = 0;
  Member kept{0, 0};
  std::vector<Copy> held;
  for (std::uint64_t from = 0; from < groups_; from += window) {
    const std::uint64_t to = std::min<std::uint64_t>(groups_, from + window);
    held.clear();
    CopyReader reader(*this);
    for (Copy copy; reader.next(copy);) {
      if (copy.group >= from && copy.group < to) held.push_back(copy);
    }
    std::stable_sort(held.begin(), held.end(), [](const Copy& a, const Copy& b) { return a.group < b.group; });
    std::size_t at = 0;
    for (std::uint64_t g = from; g < to; ++g) {
      kept.number = get_step(kept_, kept_at, kept.number);
      kept.nid = get_step(kept_, kept_at, kept.nid);
      const std::size_t first = at;
      while (at < held.size() && held[at].group == g) ++at;
      // The span points into held, which the next window refills, so it is good only during the
      // call.
      each(kept, std::span<const Copy>(held).subspan(first, at - first));
    }
  }
}

}  // namespace pst::engine
