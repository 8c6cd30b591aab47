// Block-at-a-time byte classes for the tokenizer and word-at-a-time ASCII
// lowercasing. Token boundaries are unpredictable, so a byte loop pays a
// branch miss at every word end; bit masks of 64 bytes find both ends of a
// token with a count of trailing zeros instead.
// Internal to the tokenizer library.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fulmex::tokenizer::detail {

// Byte classes: ASCII separator, ASCII token character (letter or digit),
// and a byte of a non-ASCII character (which needs decoding).
enum : std::uint8_t { kSep = 0, kTok = 1, kWide = 2 };

constexpr std::array<std::uint8_t, 256> make_class_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kTok;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kTok;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kTok;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kWide;
  return t;
}
inline constexpr std::array<std::uint8_t, 256> kClass = make_class_table();

#if defined(__SSE2__)
// Bit i set when byte i is an ASCII letter or digit.
inline unsigned ascii_token_mask(__m128i v) {
  // Signed compares on bytes shifted so the wanted range starts at -128.
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i alpha = _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                                       _mm_set1_epi8(static_cast<char>(-128 + 26)));
  const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                                       _mm_set1_epi8(static_cast<char>(-128 + 10)));
  // No byte >= 0x80 lands in either range after the add.
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(alpha, digit)));
}

inline unsigned wide_mask(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }

#endif

// Classes of the 64 bytes from `base`: bit i of `tok` is set when byte
// base + i is an ASCII letter or digit, of `wide` when it is >= 0x80. Bytes
// at or past `n` count as separators (both bits clear). Requires base < n.
struct BlockMasks {
  std::uint64_t tok;
  std::uint64_t wide;
};

// The classes of the 64 bytes at `src`.
inline BlockMasks classify_64(const std::uint8_t* src) {
#if defined(__SSE2__)
  BlockMasks m{0, 0};
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
    m.tok |= static_cast<std::uint64_t>(ascii_token_mask(v)) << (16 * i);
    m.wide |= static_cast<std::uint64_t>(wide_mask(v)) << (16 * i);
  }
  return m;
#else
  BlockMasks m{0, 0};
  for (int i = 0; i < 64; ++i) {
    const std::uint8_t c = kClass[src[i]];
    m.tok |= static_cast<std::uint64_t>(c == kTok) << i;
    m.wide |= static_cast<std::uint64_t>(c == kWide) << i;
  }
  return m;
#endif
}

inline BlockMasks classify_block(const std::uint8_t* p, std::size_t base, std::size_t n) {
  if (base + 64 <= n) return classify_64(p + base);
  if (n >= 64) {
    // The text's last 64 bytes, shifted so that bit 0 is byte `base`: the
    // bits shifted in from the top, past the end, are clear.
    const std::size_t shift = base + 64 - n;
    const BlockMasks m = classify_64(p + n - 64);
    return {m.tok >> shift, m.wide >> shift};
  }
  alignas(16) std::uint8_t padded[64];
  std::memset(padded, 0, sizeof(padded));
  std::memcpy(padded, p + base, n - base);
  return classify_64(padded);
}

// Lowercases eight ASCII bytes (every high bit clear) packed in a word.
inline std::uint64_t lowercase_ascii_word(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t ge_a = w + kOnes * (0x80 - 'A');      // high bit: byte >= 'A'
  const std::uint64_t gt_z = w + kOnes * (0x80 - 'Z' - 1);  // high bit: byte > 'Z'
  const std::uint64_t upper = ge_a & ~gt_z & (kOnes * 0x80);
  return w | (upper >> 2);
}

// Writes the lowercase form of the n ASCII bytes at `src` (none >= 0x80) to
// `dst`, which is `src` itself or does not overlap it. Lowercasing is
// idempotent, so the overlapping last word may read bytes already written.
// Never touches a byte outside the n bytes of either side.
inline void lowercase_ascii_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n >= 8) {
    for (std::size_t i = 0;; i += 8) {
      if (i + 8 > n) i = n - 8;
      std::uint64_t w;
      std::memcpy(&w, src + i, 8);
      w = lowercase_ascii_word(w);
      std::memcpy(dst + i, &w, 8);
      if (i + 8 == n) return;
    }
  }
  if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    const std::uint64_t w = lowercase_ascii_word((static_cast<std::uint64_t>(b) << 32) | a);
    a = static_cast<std::uint32_t>(w);
    b = static_cast<std::uint32_t>(w >> 32);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
    return;
  }
  if (n == 0) return;
  // One to three bytes: first, middle and last (some the same).
  const auto lower = [](std::uint8_t c) {
    return static_cast<std::uint8_t>(c | (static_cast<unsigned>(c - 'A') < 26u ? 0x20 : 0));
  };
  const std::uint8_t first = lower(src[0]);
  const std::uint8_t mid = lower(src[n / 2]);
  const std::uint8_t last = lower(src[n - 1]);
  dst[0] = first;
  dst[n / 2] = mid;
  dst[n - 1] = last;
}

// Lowercases the n ASCII bytes at `src` (none >= 0x80) into `dst` 16 bytes
// at a time: reads and writes n rounded up to 16 bytes, so both sides must
// have that many; the bytes past n are copied lowercased or not, whatever
// they are. For token texts inside a longer text, where this is one or two
// steps instead of a loop of words and a tail.
inline void lowercase_ascii_copy_rounded(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
#if defined(__SSE2__)
  const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - 'A'));
  const __m128i bound = _mm_set1_epi8(static_cast<char>(-128 + 26));
  const __m128i bit = _mm_set1_epi8(0x20);
  for (std::size_t i = 0; i < n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // A-Z land on -128..-103 after the shift; no other byte does.
    const __m128i upper = _mm_cmplt_epi8(_mm_add_epi8(v, shift), bound);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(v, _mm_and_si128(upper, bit)));
  }
#else
  for (std::size_t i = 0; i < n; i += 16) lowercase_ascii_copy(dst + i, src + i, 16);
#endif
}

// Lowercases `s` in place when it is all ASCII and tells whether it was;
// otherwise `s` may be partly lowercased (ASCII bytes only). Words of 8
// bytes at a time, the last one overlapping, so short tokens take no
// per-byte loop.
inline bool lowercase_ascii_in_place(std::string& s) {
  auto* p = reinterpret_cast<std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  if (n >= 8) {
    for (std::size_t i = 0;; i += 8) {
      if (i + 8 > n) i = n - 8;
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & kHigh) return false;
      w = lowercase_ascii_word(w);
      std::memcpy(p + i, &w, 8);
      if (i + 8 == n) return true;
    }
  }
  if (n >= 4) {
    // Two overlapping 4-byte halves, both read before either is written.
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    const std::uint64_t w = lowercase_ascii_word((static_cast<std::uint64_t>(b) << 32) | a);
    if ((static_cast<std::uint64_t>(a) | b) & kHigh) return false;
    a = static_cast<std::uint32_t>(w);
    b = static_cast<std::uint32_t>(w >> 32);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
    return true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = p[i];
    if (c >= 0x80) return false;
    p[i] = static_cast<std::uint8_t>(c | (static_cast<unsigned>(c - 'A') < 26u ? 0x20 : 0));
  }
  return true;
}

}  // namespace fulmex::tokenizer::detail
