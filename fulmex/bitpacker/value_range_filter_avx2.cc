// The AVX2 path of the range filter, compiled for AVX2 through a target
// attribute so the rest of the library keeps the baseline instruction set;
// value_range_filter.cc calls it only after checking the processor.
#include <array>

#include "fulmex/bitpacker/value_range_filter.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace fulmex::bitpacker {
namespace {

// For each 8-bit match mask, the lane order that moves the matching lanes to
// the front, in their original order.
struct LaneOrders {
  alignas(32) std::array<std::array<uint32_t, 8>, 256> order{};
  constexpr LaneOrders() {
    for (unsigned mask = 0; mask < 256; ++mask) {
      unsigned k = 0;
      for (unsigned lane = 0; lane < 8; ++lane) {
        if (mask & (1u << lane)) order[mask][k++] = lane;
      }
      for (; k < 8; ++k) order[mask][k] = 0;
    }
  }
};

constexpr LaneOrders kLaneOrders;

}  // namespace

__attribute__((target("avx2"))) size_t filter_vals_avx2(uint32_t lo, uint32_t hi,
                                                        uint32_t id_start, uint32_t* vals,
                                                        size_t n) {
  const __m256i lo_v = _mm256_set1_epi32(static_cast<int>(lo));
  const __m256i hi_v = _mm256_set1_epi32(static_cast<int>(hi));
  const __m256i step = _mm256_set1_epi32(8);
  __m256i ids = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(id_start)),
                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  size_t kept = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(vals + i));
    // Unsigned lo <= v <= hi without an unsigned compare: max(v, lo) == v
    // and min(v, hi) == v.
    __m256i ge = _mm256_cmpeq_epi32(_mm256_max_epu32(v, lo_v), v);
    __m256i le = _mm256_cmpeq_epi32(_mm256_min_epu32(v, hi_v), v);
    unsigned mask =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(ge, le))));
    __m256i order = _mm256_load_si256(
        reinterpret_cast<const __m256i*>(kLaneOrders.order[mask].data()));
    // The store covers slots kept .. kept + 7, all at or below i + 7: only
    // values already loaded are overwritten.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(vals + kept),
                        _mm256_permutevar8x32_epi32(ids, order));
    kept += static_cast<size_t>(__builtin_popcount(mask));
    ids = _mm256_add_epi32(ids, step);
  }
  for (; i < n; ++i) {
    uint32_t v = vals[i];
    vals[kept] = id_start + static_cast<uint32_t>(i);
    kept += (lo <= v) & (v <= hi);
  }
  return kept;
}

}  // namespace fulmex::bitpacker

#else

namespace fulmex::bitpacker {
// No AVX2 on this architecture: avx2_supported() is false, so this is never
// called; it forwards to the scalar path to stay correct regardless.
size_t filter_vals_avx2(uint32_t lo, uint32_t hi, uint32_t id_start, uint32_t* vals, size_t n) {
  return filter_vals_scalar(lo, hi, id_start, vals, n);
}
}  // namespace fulmex::bitpacker

#endif
