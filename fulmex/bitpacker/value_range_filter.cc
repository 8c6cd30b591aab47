#include "fulmex/bitpacker/value_range_filter.h"

namespace fulmex::bitpacker {

size_t filter_vals_scalar(uint32_t lo, uint32_t hi, uint32_t id_start, uint32_t* vals, size_t n) {
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = vals[i];
    // Branch-free: the slot is always written and only kept on a match, so
    // the loop speed does not depend on how selective the range is.
    vals[kept] = id_start + static_cast<uint32_t>(i);
    kept += (lo <= v) & (v <= hi);
  }
  return kept;
}

bool avx2_supported() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool supported = __builtin_cpu_supports("avx2");
#else
  static const bool supported = false;
#endif
  return supported;
}

size_t filter_vals(uint32_t lo, uint32_t hi, uint32_t id_start, uint32_t* vals, size_t n) {
  if (avx2_supported()) return filter_vals_avx2(lo, hi, id_start, vals, n);
  return filter_vals_scalar(lo, hi, id_start, vals, n);
}

}  // namespace fulmex::bitpacker
