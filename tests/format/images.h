// The builder's hand-laid images (pstb/image.h, pstb/ltp_parts.h) as the
// format tests open them: a file image as a `PstFile`, a heap writer's blocks
// as a `HeapOnNode`. The bytes are all the builder's; only the reading is ours.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pst/format/byte_source.h"
#include "pst/format/header.h"
#include "pst/format/ltp/heap.h"
#include "pst/format/ltp/property_context.h"
#include "pst/format/ltp/table_context.h"
#include "pst/format/ndb/block.h"
#include "pst/format/ndb/crypt.h"
#include "pst/format/ndb/pst_file.h"
#include "pst/format/page/btree_page.h"
#include "pstb/image.h"
#include "pstb/ltp_parts.h"

namespace pst::testing {

using Bytes = std::vector<std::uint8_t>;
using pstb::bbt_entry;
using pstb::btree_child;
using pstb::Image;
using pstb::nbt_entry;
using pstb::put_u16;
using pstb::put_u32;
using pstb::put_u64;
using pstb::SiEntry;
using pstb::SlEntry;

inline const pstb::LayoutInfo& builder_layout(const PageLayout& layout) {
  return pstb::layout_info(layout.page_size == 4096 ? pstb::Layout::Unicode4K : pstb::Layout::Unicode512);
}

// Braced lists of children and entries, as the tests write them.
inline Bytes xblock_bytes(std::uint8_t level, std::uint32_t total, const std::vector<std::uint64_t>& bids) {
  return pstb::xblock_bytes(level, total, bids);
}
inline Bytes slblock_bytes(const std::vector<SlEntry>& entries) { return pstb::slblock_bytes(entries); }

// Stored bytes from plain ones, by the builder's encoder.
inline Bytes encode_block_data(std::uint8_t method, std::uint64_t bid, Bytes plain) {
  pstb::encode(static_cast<pstb::Crypt>(method), bid, plain);
  return plain;
}

inline std::uint64_t write_block(Bytes& image, const PageLayout& layout, std::uint64_t bid, std::uint64_t ib,
                                 const Bytes& stored, std::optional<std::uint16_t> inflated = std::nullopt) {
  return pstb::write_block(image, builder_layout(layout), bid, ib, stored, inflated);
}

// A byte source that counts its reads.
class CountingSource final : public ReadAt {
 public:
  CountingSource(Bytes bytes, int* reads) : inner_(std::move(bytes)), reads_(reads) {}
  Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    ++*reads_;
    return inner_.read_at(offset, buffer);
  }
  std::uint64_t len() const noexcept override { return inner_.len(); }

 private:
  MemorySource inner_;
  int* reads_;
};

class NdbImage : public pstb::NdbImage {
 public:
  using pstb::NdbImage::NdbImage;

  static Result<PstFile> open(Bytes bytes, const OpenOptions& options = make_open_options()) {
    return PstFile::open(std::make_unique<MemorySource>(std::move(bytes)), options);
  }
  Result<PstFile> open(const OpenOptions& options = make_open_options()) { return open(bytes(), options); }
};

}  // namespace pst::testing

namespace pst::fixtures {

using pstb::encode_row;
using pstb::encode_tcinfo;
using pstb::kMaxBlockData4k;
using pstb::kMaxBlockData512;
using pstb::le_bytes;
using pstb::make_hid;
using pstb::PcValue;
using pstb::row_matrix_blocks;
using pstb::store_blocks;
using pstb::TableLayout;
using pstb::utf16le;
using pstb::write_bth;
using pstb::write_pc;
using testing::NdbImage;

// The text of a result's error, or "ok": safe on a result that holds a value.
template <class R>
[[nodiscard]] std::string outcome(const R& result) {
  return result ? std::string("ok") : result.error().to_string();
}

class HeapWriter : public pstb::HeapWriter {
 public:
  using pstb::HeapWriter::HeapWriter;
  HeapWriter(pstb::HeapWriter base) : pstb::HeapWriter(std::move(base)) {}

  // `finish` then `open_heap_on_node`, which must succeed.
  [[nodiscard]] HeapOnNode open() const {
    auto heap = open_heap_on_node(finish(), max_block_data(), wide_hids());
    if (!heap) throw std::runtime_error(heap.error().to_string());
    return std::move(*heap);
  }
};

inline HeapWriter heap_for(const NdbImage& image, std::uint8_t client_signature) {
  return pstb::heap_for(image, client_signature);
}

}  // namespace pst::fixtures
