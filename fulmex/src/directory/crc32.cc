#include "fulmex/src/directory/crc32.h"

#include <immintrin.h>
#include <zlib.h>

#include <cstddef>

namespace fulmex::directory {

namespace {

uint32_t crc32_zlib(uint32_t crc, const uint8_t* data, size_t len) {
  // zlib answers a null buffer with the initial value, not with `crc`.
  if (len == 0) return crc;
  return static_cast<uint32_t>(crc32_z(crc, data, len));
}

#if defined(__x86_64__)

// Folding constants of the reflected polynomial: x^(k) mod P for the fold
// distances 512+64/512 (four lanes), 128+64/128 (one lane), the 64-to-32-bit
// step, then P and its Barrett quotient.
constexpr long long kFold4Lo = 0x154442bd4;
constexpr long long kFold4Hi = 0x1c6e41596;
constexpr long long kFold1Lo = 0x1751997d0;
constexpr long long kFold1Hi = 0x0ccaa009e;
constexpr long long kFold32 = 0x163cd6124;
constexpr long long kPoly = 0x1db710641;
constexpr long long kBarrett = 0x1f7011641;

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k,
                                                             __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The raw (not inverted) CRC register after `len` bytes; `len` is at least
// 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) uint32_t fold_raw(uint32_t raw, const uint8_t* p,
                                                           size_t len) {
  const __m128i k4 = _mm_set_epi64x(kFold4Hi, kFold4Lo);
  const __m128i k1 = _mm_set_epi64x(kFold1Hi, kFold1Lo);
  const __m128i k32 = _mm_set_epi64x(0, kFold32);
  const __m128i poly = _mm_set_epi64x(kBarrett, kPoly);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(raw)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  len -= 64;
  while (len >= 64) {
    x0 = fold(x0, k4, load(p));
    x1 = fold(x1, k4, load(p + 16));
    x2 = fold(x2, k4, load(p + 32));
    x3 = fold(x3, k4, load(p + 48));
    p += 64;
    len -= 64;
  }
  x0 = fold(x0, k1, x1);
  x0 = fold(x0, k1, x2);
  x0 = fold(x0, k1, x3);
  while (len >= 16) {
    x0 = fold(x0, k1, load(p));
    p += 16;
    len -= 16;
  }
  // 128 to 64 bits.
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, k1, 0x10), _mm_srli_si128(x0, 8));
  // 64 to 32 bits.
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, mask32), k32, 0x00),
                     _mm_srli_si128(x0, 4));
  // Barrett reduction to the 32-bit remainder.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x0, t), 1));
}

bool has_clmul() {
  static const bool supported =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

#endif

}  // namespace

uint32_t crc32_ieee(uint32_t crc, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t len = bytes.size();
#if defined(__x86_64__)
  if (len >= 64 && has_clmul()) {
    const size_t bulk = len & ~size_t{15};
    crc = ~fold_raw(~crc, p, bulk);
    p += bulk;
    len -= bulk;
  }
#endif
  return crc32_zlib(crc, p, len);
}

}  // namespace fulmex::directory
