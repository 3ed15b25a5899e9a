/*
 * Replaces each input byte by its entry in a 256-byte table, 64 bytes at a time with AVX-512 VBMI
 * if the processor has it, otherwise one by one with the same result.
 */
#include "pst/format/ndb/byte_table.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pst {
namespace {

// 64 bytes at a time where the processor can: two 128-byte halves of the
// table, chosen by each byte's top bit.
#if defined(__x86_64__)
#define PST_WIDE_LOOKUP __attribute__((target("avx512f,avx512bw,avx512vbmi")))

struct WideTable {
  __m512i t0, t1, t2, t3;
};

// The permutes use only an index byte's low seven bits. For 0x85 both pick place 5 of their half;
// the top bit then selects `high`, which is table[133].
PST_WIDE_LOOKUP inline __m512i look_up(const WideTable& t, __m512i x) {
  const __m512i low = _mm512_permutex2var_epi8(t.t0, x, t.t1);
  const __m512i high = _mm512_permutex2var_epi8(t.t2, x, t.t3);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
}

// Call only after has_wide_lookup() returned true; elsewhere these instructions fault.
PST_WIDE_LOOKUP void look_up_wide(const std::uint8_t* table, std::span<const std::uint8_t> in, std::uint8_t* out) {
  const WideTable t{_mm512_loadu_si512(table), _mm512_loadu_si512(table + 64), _mm512_loadu_si512(table + 128),
                    _mm512_loadu_si512(table + 192)};
  std::size_t i = 0;
  for (; i + 64 <= in.size(); i += 64) _mm512_storeu_si512(out + i, look_up(t, _mm512_loadu_si512(in.data() + i)));
  if (i < in.size()) {
    // One to 63 bytes remain, so the shift stays below 64: six give mask 0x3F. Masking keeps load
    // and store inside the buffers.
    const __mmask64 rest = (std::uint64_t{1} << (in.size() - i)) - 1;
    _mm512_mask_storeu_epi8(out + i, rest, look_up(t, _mm512_maskz_loadu_epi8(rest, in.data() + i)));
  }
}

bool has_wide_lookup() {
  static const bool wide =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
  return wide;
}
#endif

}  // namespace

// `out` needs room for in.size() bytes.
void look_up_bytes(const std::array<std::uint8_t, 256>& table, std::span<const std::uint8_t> in,
                   std::uint8_t* out) noexcept {
#if defined(__x86_64__)
  if (has_wide_lookup()) return look_up_wide(table.data(), in, out);
#endif
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = table[in[i]];
}

}  // namespace pst
