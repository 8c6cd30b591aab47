/*
 * Packs 128 integers at one bit width and converts ids to deltas and back. Both the scalar and the
 * vector code are templates on the width, so each width from 0 to 32 has its own function, and
 * tables indexed by width turn the runtime value into a call. pack_block and unpack_block check
 * the width, then go through the table pair that active() picks once per process; the _with
 * variants take the pair named by the caller. Writers typically chain strict_deltas into
 * pack_block with the width it returns, and readers undo that with unpack_block followed by
 * integrate_strict, passing the same base.
 */
#include "fulmex/src/postings/block_packer.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define FULMEX_POSTINGS_HAVE_SSE2 1
#endif

#include "fulmex/common/little_endian.h"
#include "fulmex/common/panic.h"

namespace fulmex::postings {
namespace {

using common::load_le32;
using common::store_le32;

template <uint32_t W>
constexpr uint32_t width_mask() {
  // Shifting a 32-bit one by 32 is undefined, so width 32 gets its mask as a constant. Width 3
  // gives 0b111.
  return W >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << W) - 1;
}

// One lane at a time; a 64-bit accumulator keeps every shift below 64.
template <uint32_t W>
void pack_scalar(const uint32_t* values, uint8_t* out) {
  if constexpr (W == 0) {
    (void)values;
    (void)out;
  } else {
    for (uint32_t lane = 0; lane < 4; ++lane) {
      uint64_t acc = 0;
      uint32_t bits = 0;
      uint32_t word = 0;
      for (uint32_t k = 0; k < 32; ++k) {
        acc |= uint64_t{values[4 * k + lane] & width_mask<W>()} << bits;
        bits += W;
        // At most 31 bits are pending before a value is added, so the sum stays at or below 63 and
        // one value completes at most one word. A lane holds 32 * W bits, exactly W words, so the
        // last value always flushes and no tail is left after the loop.
        if (bits >= 32) {
          store_le32(out + 16 * word + 4 * lane, static_cast<uint32_t>(acc));
          ++word;
          acc >>= 32;
          bits -= 32;
        }
      }
    }
  }
}

// Value k of a lane starts at bit k * W of the lane's stream: word
// (k * W) / 32, shift (k * W) % 32, continuing into the next word when the
// shift plus W passes 32. With W and k compile-time constants every value
// is a fixed pair of loads and shifts, without loops or branches.
template <uint32_t W, uint32_t K>
inline uint32_t lane_value(const uint8_t* in, uint32_t lane) {
  constexpr uint32_t kOffset = K * W;
  constexpr uint32_t kWord = kOffset / 32;
  constexpr uint32_t kShift = kOffset % 32;
  uint32_t v = load_le32(in + 16 * kWord + 4 * lane) >> kShift;
  // At W = 3, K = 10 the value starts at bit 30: two bits come from word 0 and the third from word
  // 1, shifted left by 2. The condition also keeps the last value, which ends exactly on a word
  // boundary, from reading beyond the block.
  if constexpr (kShift + W > 32) v |= load_le32(in + 16 * (kWord + 1) + 4 * lane) << (32 - kShift);
  return v & width_mask<W>();
}

// K expands to 0..31, and the fold emits one store per value of the lane.
template <uint32_t W, uint32_t... K>
inline void unpack_scalar_lanes(const uint8_t* in, uint32_t* out, std::integer_sequence<uint32_t, K...>) {
  for (uint32_t lane = 0; lane < 4; ++lane) {
    ((out[4 * K + lane] = lane_value<W, K>(in, lane)), ...);
  }
}

template <uint32_t W>
void unpack_scalar(const uint8_t* in, uint32_t* out) {
  if constexpr (W == 0) {
    (void)in;
    // A block of width 0 has no bytes to read, yet the caller still expects 128 zeros in its
    // buffer.
    std::memset(out, 0, kBlockLen * sizeof(uint32_t));
  } else {
    unpack_scalar_lanes<W>(in, out, std::make_integer_sequence<uint32_t, 32>());
  }
}

#ifdef FULMEX_POSTINGS_HAVE_SSE2
// The four lanes side by side in one register; every step of the scalar
// code is done for all four at once. Shifts by a register count give 0 for
// counts of 32, which is what the word boundaries need.
template <uint32_t W>
void pack_vector(const uint32_t* values, uint8_t* out) {
  if constexpr (W == 0) {
    (void)values;
    (void)out;
  } else {
    const __m128i mask = _mm_set1_epi32(static_cast<int>(width_mask<W>()));
    __m128i acc = _mm_setzero_si128();
    uint32_t bits = 0;
    uint32_t word = 0;
    for (uint32_t k = 0; k < 32; ++k) {
      const __m128i x =
          _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * k)), mask);
      acc = _mm_or_si128(acc, _mm_sll_epi32(x, _mm_cvtsi32_si128(static_cast<int>(bits))));
      bits += W;
      if (bits >= 32) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * word), acc);
        ++word;
        bits -= 32;
        // A 32-bit element has no room for the bits pushed out by the left shift, so they are
        // recovered from x itself. At W = 3, k = 10, bits was 30 and is now 1: the stored word
        // took the low two bits of x, and x >> 2 leaves the third at bit 0 of the next word. With
        // bits at 0 the value ended on the boundary and nothing carries over.
        acc = bits == 0 ? _mm_setzero_si128()
                        : _mm_srl_epi32(x, _mm_cvtsi32_si128(static_cast<int>(W - bits)));
      }
    }
  }
}

template <uint32_t W, uint32_t K>
inline void vector_value(const uint8_t* in, uint32_t* out, __m128i mask) {
  constexpr uint32_t kOffset = K * W;
  constexpr uint32_t kWord = kOffset / 32;
  constexpr uint32_t kShift = kOffset % 32;
  __m128i v = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * kWord)), kShift);
  if constexpr (kShift + W > 32) {
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (kWord + 1)));
    v = _mm_or_si128(v, _mm_slli_epi32(next, 32 - kShift));
  }
  // Bits of the following values are still above W at this point; the mask removes them before the
  // four values, one from each lane, are stored side by side.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * K), _mm_and_si128(v, mask));
}

template <uint32_t W, uint32_t... K>
inline void unpack_vector_all(const uint8_t* in, uint32_t* out, std::integer_sequence<uint32_t, K...>) {
  const __m128i mask = _mm_set1_epi32(static_cast<int>(width_mask<W>()));
  (vector_value<W, K>(in, out, mask), ...);
}

template <uint32_t W>
void unpack_vector(const uint8_t* in, uint32_t* out) {
  if constexpr (W == 0) {
    (void)in;
    std::memset(out, 0, kBlockLen * sizeof(uint32_t));
  } else {
    unpack_vector_all<W>(in, out, std::make_integer_sequence<uint32_t, 32>());
  }
}
#endif

using PackFn = void (*)(const uint32_t*, uint8_t*);
using UnpackFn = void (*)(const uint8_t*, uint32_t*);

// Entry w handles width w, so 33 entries are needed to cover both 0 and 32.
template <size_t... Ws>
constexpr std::array<PackFn, 33> scalar_pack_table(std::index_sequence<Ws...>) {
  return {&pack_scalar<Ws>...};
}
template <size_t... Ws>
constexpr std::array<UnpackFn, 33> scalar_unpack_table(std::index_sequence<Ws...>) {
  return {&unpack_scalar<Ws>...};
}
constexpr auto kScalarPack = scalar_pack_table(std::make_index_sequence<33>());
constexpr auto kScalarUnpack = scalar_unpack_table(std::make_index_sequence<33>());

#ifdef FULMEX_POSTINGS_HAVE_SSE2
template <size_t... Ws>
constexpr std::array<PackFn, 33> vector_pack_table(std::index_sequence<Ws...>) {
  return {&pack_vector<Ws>...};
}
template <size_t... Ws>
constexpr std::array<UnpackFn, 33> vector_unpack_table(std::index_sequence<Ws...>) {
  return {&unpack_vector<Ws>...};
}
constexpr auto kVectorPack = vector_pack_table(std::make_index_sequence<33>());
constexpr auto kVectorUnpack = vector_unpack_table(std::make_index_sequence<33>());
#endif

bool detect_vector() {
#ifdef FULMEX_POSTINGS_HAVE_SSE2
  return __builtin_cpu_supports("sse2");
#else
  return false;
#endif
}

// The two tables and the tag naming them are chosen together, so active_packer() reports what
// pack_block and unpack_block really call.
struct Active {
  const PackFn* pack;
  const UnpackFn* unpack;
  PackerImpl impl;
};

const Active& active() {
  // A function-local static is initialised once, even with concurrent first callers, so the
  // processor is queried a single time here.
  static const Active a = [] {
#ifdef FULMEX_POSTINGS_HAVE_SSE2
    if (detect_vector()) return Active{kVectorPack.data(), kVectorUnpack.data(), PackerImpl::kVector};
#endif
    return Active{kScalarPack.data(), kScalarUnpack.data(), PackerImpl::kScalar};
  }();
  return a;
}

// Must run before a table is indexed: the lookups have no bounds check, and width 33 would read
// past the last entry.
void check_width(uint32_t width) {
  if (width > kMaxBlockWidth) common::panic("packed block width above 32");
}

}  // namespace

// The OR has the same top bit as the largest value, so no maximum is needed: 5 | 8 = 13, which
// takes 4 bits, as 8 does.
uint32_t block_width(const uint32_t* values) {
  uint32_t acc = 0;
  for (size_t i = 0; i < kBlockLen; ++i) acc |= values[i];
  return static_cast<uint32_t>(std::bit_width(acc));
}

size_t pack_block(const uint32_t* values, uint32_t width, uint8_t* out) {
  check_width(width);
  active().pack[width](values, out);
  return packed_block_len(width);
}

void unpack_block(const uint8_t* in, uint32_t width, uint32_t* out) {
  check_width(width);
  active().unpack[width](in, out);
}

uint32_t strict_deltas(const uint32_t* ids, uint32_t base, uint32_t* deltas) {
  // Starting from 2^32 - 1 makes `- prev - 1` cancel to zero modulo 2^32, leaving the first id
  // unchanged. Base 0 is free to carry this meaning because 128 strictly increasing ids end at 127
  // or higher, so no full block has 0 as its last id. An id equal to its predecessor would wrap to
  // 2^32 - 1 and force width 32.
  uint32_t prev = base == 0 ? 0xFFFFFFFFu : base;
  uint32_t acc = 0;
  for (size_t i = 0; i < kBlockLen; ++i) {
    const uint32_t d = ids[i] - prev - 1;
    deltas[i] = d;
    acc |= d;
    prev = ids[i];
  }
  return static_cast<uint32_t>(std::bit_width(acc));
}

void integrate_strict(uint32_t* values, uint32_t previous) {
  // Has to mirror the substitution in strict_deltas, or every id of a first block would come out
  // one too high.
  uint32_t prev = previous == 0 ? 0xFFFFFFFFu : previous;
  for (size_t i = 0; i < kBlockLen; ++i) {
    prev = prev + values[i] + 1;
    values[i] = prev;
  }
}

// Zero deltas repeat the previous value here, and a previous of 0 is an ordinary starting point
// with no special case.
void integrate_plain(uint32_t* values, uint32_t previous) {
  uint32_t prev = previous;
  for (size_t i = 0; i < kBlockLen; ++i) {
    prev += values[i];
    values[i] = prev;
  }
}

bool vector_packer_available() { return detect_vector(); }

PackerImpl active_packer() { return active().impl; }

size_t pack_block_with(PackerImpl impl, const uint32_t* values, uint32_t width, uint8_t* out) {
  check_width(width);
#ifdef FULMEX_POSTINGS_HAVE_SSE2
  // Goes directly to the vector table without asking the processor, which is why the caller has to
  // consult vector_packer_available() first.
  if (impl == PackerImpl::kVector) {
    kVectorPack[width](values, out);
    return packed_block_len(width);
  }
#else
  if (impl == PackerImpl::kVector) common::panic("vector packer not available");
#endif
  kScalarPack[width](values, out);
  return packed_block_len(width);
}

void unpack_block_with(PackerImpl impl, const uint8_t* in, uint32_t width, uint32_t* out) {
  check_width(width);
#ifdef FULMEX_POSTINGS_HAVE_SSE2
  if (impl == PackerImpl::kVector) {
    kVectorUnpack[width](in, out);
    return;
  }
#else
  if (impl == PackerImpl::kVector) common::panic("vector packer not available");
#endif
  kScalarUnpack[width](in, out);
}

}  // namespace fulmex::postings
