/*
 * Stores one fixed-size record for each written message in a spool file, so record i starts at i
 * times the record size and a batch can be read from any position without an index. Adding packs
 * an entry into bytes and appends it; reading fetches a run of records in one go and unpacks them.
 * A lock beside the spool keeps its appends and reads apart.
 */
#include "engine/copy/written_messages.h"

#include <algorithm>
#include <array>

#include "pst/format/le.h"

namespace pst::engine {
namespace {

// A record is the folder at 0, the NID at 4, the digest at 8, the source's input at 24 and its NID
// at 28: 32 bytes, with numbers little endian.
constexpr std::size_t kDigestAt = 8;
constexpr std::size_t kSourceAt = kDigestAt + std::tuple_size_v<TreeDigest>;
constexpr std::size_t kEntrySize = kSourceAt + 4 + 4;

}  // namespace

tl::expected<WrittenMessages, WriterError> WrittenMessages::create(const std::string& beside) {
  auto spool = writer::Spool::create(beside, "the written messages");
  if (!spool) return tl::unexpected(spool.error());
  WrittenMessages messages;
  messages.room_ = std::make_unique<Room>(std::move(*spool));
  return messages;
}

tl::expected<void, WriterError> WrittenMessages::add(const Entry& entry) {
  if (!room_) return tl::unexpected(WriterError(writer_err::Failed{"the written messages", "no room made for them"}));
  std::array<std::uint8_t, kEntrySize> bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(entry.folder >> (8 * i));
    bytes[4 + i] = static_cast<std::uint8_t>(entry.nid >> (8 * i));
    bytes[kSourceAt + i] = static_cast<std::uint8_t>(entry.source.input >> (8 * i));
    bytes[kSourceAt + 4 + i] = static_cast<std::uint8_t>(entry.source.nid >> (8 * i));
  }
  std::copy(entry.digest.begin(), entry.digest.end(), bytes.begin() + kDigestAt);
  std::lock_guard lock(room_->lock);
  if (auto at = room_->spool.append(bytes); !at) return tl::unexpected(at.error());
  // Counted only once the append succeeded, so `read` does not reach for a record that failed to
  // be stored.
  ++count_;
  return {};
}

tl::expected<void, WriterError> WrittenMessages::read(std::uint64_t first, std::vector<Entry>& batch) const {
  // With 10 records, `first` 8 and a batch of 4, the batch shrinks to 2. Capping `first` at the
  // count keeps the subtraction from wrapping, so a start past the end gives an empty batch and no
  // error.
  batch.resize(static_cast<std::size_t>(std::min<std::uint64_t>(batch.size(), count_ - std::min(first, count_))));
  if (batch.empty()) return {};
  std::vector<std::uint8_t> bytes(batch.size() * kEntrySize);
  {
    std::lock_guard lock(room_->lock);
    if (auto r = room_->spool.read(first * kEntrySize, bytes); !r) return r;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::span<const std::uint8_t> e(bytes.data() + i * kEntrySize, kEntrySize);
    batch[i].folder = read_u32_le(e, 0);
    batch[i].nid = read_u32_le(e, 4);
    std::copy(e.begin() + kDigestAt, e.begin() + kSourceAt, batch[i].digest.begin());
    batch[i].source = {read_u32_le(e, kSourceAt), read_u32_le(e, kSourceAt + 4)};
  }
  return {};
}

}  // namespace pst::engine
