// The input of fuzz_ltp: a node's heap blocks and the data blocks of one
// subnode, in a few bytes of framing that a fuzzer can mutate freely.
//
//   OFFSET SIZE DESCRIPTION
//   0      1    bit 0: 4 KiB layout (wide HIDs); bits 1-7: number of heap blocks
//   1      ...  the heap blocks, then the subnode's blocks, each as a u16
//                length and that many bytes; a short last block takes what is left
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace pst::fuzz {

struct LtpInput {
  bool wide_hids = false;
  std::vector<std::vector<std::uint8_t>> heap_blocks;
  std::vector<std::vector<std::uint8_t>> subnode_blocks;
};

inline LtpInput parse_ltp_input(std::span<const std::uint8_t> in) {
  LtpInput out;
  if (in.empty()) return out;
  out.wide_hids = (in[0] & 1) != 0;
  const std::size_t heap_count = in[0] >> 1;
  std::size_t at = 1;
  while (at + 2 <= in.size()) {
    const std::size_t length = in[at] | std::size_t{in[at + 1]} << 8;
    at += 2;
    const std::size_t take = std::min(length, in.size() - at);
    auto& list = out.heap_blocks.size() < heap_count ? out.heap_blocks : out.subnode_blocks;
    list.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(at),
                      in.begin() + static_cast<std::ptrdiff_t>(at + take));
    at += take;
  }
  return out;
}

inline std::vector<std::uint8_t> write_ltp_input(bool wide_hids, const std::vector<std::vector<std::uint8_t>>& heap,
                                                 const std::vector<std::vector<std::uint8_t>>& subnode) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>((wide_hids ? 1 : 0) | heap.size() << 1)};
  for (const auto* list : {&heap, &subnode}) {
    for (const auto& block : *list) {
      out.push_back(static_cast<std::uint8_t>(block.size()));
      out.push_back(static_cast<std::uint8_t>(block.size() >> 8));
      out.insert(out.end(), block.begin(), block.end());
    }
  }
  return out;
}

}  // namespace pst::fuzz
