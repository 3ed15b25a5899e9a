// The output file: appended to in order, with the allocation map pages laid
// at their fixed places as the end passes them, and the header, the maps and
// the density list written in place when the file is finished. What is
// appended is gathered in a buffer, which a thread of its own hands to the
// system while the next one fills: the copy into the page cache and the
// start of its writeback to disk are not the writer's to wait for. A failed
// write is answered by the next call that hands a buffer over or finishes.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ndb/bytes.h"
#include "pst/format/header.h"
#include "pst/reader/logical.h"
#include "pst/writer/error.h"
#include "pst/writer/file_flush.h"

namespace pst::writer {

class Output {
 public:
  // Creates `path`, which must not exist.
  [[nodiscard]] static tl::expected<Output, WriterError> create(const std::filesystem::path& path);

  Output(Output&& other) noexcept;
  Output& operator=(Output&&) = delete;
  Output(const Output&) = delete;
  ~Output();

  // Where the next `size` bytes go, aligned to `align`: past any map page
  // in the way, which is laid there first. The bytes skipped are free.
  [[nodiscard]] tl::expected<std::uint64_t, WriterError> place(std::uint64_t size, std::uint64_t align);
  // Appends at the offset `place` answered.
  [[nodiscard]] tl::expected<void, WriterError> append(std::span<const std::uint8_t> bytes);
  // Appends room for `size` bytes at the offset `place` answered, to be
  // filled in place until the next call on this output. The room is not
  // zeroed: the caller writes every byte of it.
  [[nodiscard]] tl::expected<std::span<std::uint8_t>, WriterError> extend(std::size_t size);
  // Leaves the last of a block in the room `extend` just gave to the thread
  // that writes it out, off the writer's path: its first `size` bytes are
  // permuted in place when `permute` says, then their CRC is put at
  // `crc_at`, an offset into the room.
  void seal_later(std::span<const std::uint8_t> room, std::uint32_t size, std::uint32_t crc_at, bool permute);
  // Appends `bytes` at the offset `place` answered without copying them:
  // they are written from where they lie, and `holder` is kept until then.
  [[nodiscard]] tl::expected<void, WriterError> append_held(std::span<const std::uint8_t> bytes,
                                                            const std::shared_ptr<const void>& holder);

  // Fills in every map page and the density list, writes `header` (built
  // by the caller from `end` and the maps' figures) and flushes to disk:
  // before answering, or on a thread whose flush the caller waits for.
  struct Maps {
    std::uint64_t end = 0;        // the file's end
    std::uint64_t last_amap = 0;  // offset of the last allocation map
    std::uint64_t amap_free = 0;  // bytes the allocation maps mark free
  };
  [[nodiscard]] tl::expected<Maps, WriterError> finish_maps();
  [[nodiscard]] tl::expected<std::shared_ptr<FileFlush>, WriterError> finish(std::span<const std::uint8_t> header,
                                                                             bool flush_in_background);

  [[nodiscard]] const PageLayout& layout() const noexcept { return layout_; }

 private:
  struct Io;  // the thread that writes the buffers

  // What is appended, up to its room: bytes gathered in the buffer's own
  // room, and frames staged elsewhere that are written from where they lie,
  // each held until it is. Its own bytes are not zeroed when made or grown:
  // zeroing each block's room before it was filled cost the writer, which
  // sets the copy's pace, a pass over every byte.
  class Buffer {
   public:
    explicit Buffer(std::size_t room) : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(room)), room_(room) {}
    // A block whose permuting and CRC are left until it is written out.
    struct Seal {
      std::uint32_t at;      // its data, from the buffer's start
      std::uint32_t size;    // of its data
      std::uint32_t crc_at;  // from the buffer's start
      bool permute;
    };

    // Every byte appended: gathered and held.
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    // Of them in its own room.
    [[nodiscard]] std::size_t gathered() const noexcept { return gathered_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    // Lets go of what it holds, too.
    void clear() noexcept {
      size_ = 0;
      gathered_ = 0;
      seals_.clear();
      pieces_.clear();
      held_.clear();
    }
    void seal_later(Seal seal) { seals_.push_back(seal); }
    // Permutes and signs with its CRC every block left so; before the bytes go out.
    void seal();
    [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.get(); }
    // `n` more bytes of its own, not yet written; fits in the room.
    [[nodiscard]] std::span<std::uint8_t> grow(std::size_t n) {
      const std::span<std::uint8_t> more(bytes_.get() + gathered_, n);
      add_piece(more.data(), n);
      gathered_ += n;
      return more;
    }
    // `bytes`, written from where they lie; `holder` keeps them there.
    void hold(std::span<const std::uint8_t> bytes, const std::shared_ptr<const void>& holder) {
      add_piece(bytes.data(), bytes.size());
      if (held_.empty() || held_.back() != holder) held_.push_back(holder);
    }
    // Its bytes in file order; the writing may shorten them.
    [[nodiscard]] std::span<iovec> pieces() noexcept { return pieces_; }
    void swap(Buffer& other) noexcept {
      std::swap(bytes_, other.bytes_);
      std::swap(room_, other.room_);
      std::swap(size_, other.size_);
      std::swap(gathered_, other.gathered_);
      seals_.swap(other.seals_);
      pieces_.swap(other.pieces_);
      held_.swap(other.held_);
    }

   private:
    void add_piece(const std::uint8_t* at, std::size_t n) {
      if (!pieces_.empty() &&
          static_cast<const std::uint8_t*>(pieces_.back().iov_base) + pieces_.back().iov_len == at) {
        pieces_.back().iov_len += n;
      } else {
        pieces_.push_back({const_cast<std::uint8_t*>(at), n});
      }
      size_ += n;
    }

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t room_;
    std::size_t size_ = 0;
    std::size_t gathered_ = 0;  // of its own room
    std::vector<Seal> seals_;
    std::vector<iovec> pieces_;
    std::vector<std::shared_ptr<const void>> held_;
  };

  Output(int fd, std::filesystem::path path);
  [[nodiscard]] tl::expected<void, WriterError> lay_maps();
  // Allocation map k's page, from the free ranges and the end: its bytes,
  // and how many bytes it marks free.
  [[nodiscard]] std::pair<Bytes, std::uint64_t> amap(std::uint64_t k) const;
  [[nodiscard]] tl::expected<void, WriterError> flush();
  // Waits until every buffer handed over is written; answers the first
  // failure of any.
  [[nodiscard]] tl::expected<void, WriterError> drain();
  void stop_io() noexcept;
  [[nodiscard]] tl::expected<void, WriterError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  int fd_ = -1;
  std::filesystem::path path_;
  PageLayout layout_ = kSmallPageLayout;
  std::uint64_t end_ = 0;        // bytes placed so far, buffered or written
  std::uint64_t written_ = 0;    // bytes handed to the system (or to the thread that writes)
  std::uint64_t maps_laid_ = 0;  // allocation maps whose place has been passed
  Buffer buffer_;
  std::unique_ptr<Io> io_;  // none when no thread could be had: then the writes are the caller's
  struct Range {
    std::uint64_t begin, end;
  };
  std::vector<Range> free_;  // ascending; few: one per map page passed at most
  // A map whose region the end has passed is known, and filled in where
  // its zeros still lie in the buffer, so that `finish_maps` writes only
  // those that went out before: where map `unfilled_` was laid in the
  // buffer of number `generation_` (buffers handed over so far).
  struct LaidMap {
    std::uint64_t k;
    std::uint64_t generation;
    std::size_t at;  // in the buffer's own room
  };
  std::optional<LaidMap> unfilled_;
  std::uint64_t generation_ = 0;
  std::vector<bool> filled_;       // by map
  std::uint64_t free_filled_ = 0;  // bytes the maps filled in mark free
};

}  // namespace pst::writer
