/*
 * Generates an unrolled decoder for each width from 1 to 32 at compile time and serves them from a
 * table indexed by width. A decoder cuts 32 values out of as many 32-bit words as the width has
 * bits.
 */
#include "fulmex/bitpacker/block_decoder.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "fulmex/common/little_endian.h"

namespace fulmex::bitpacker::detail {
namespace {

using common::load_le32;

// One value with every offset a compile-time constant, so the 32 steps
// compile into straight-line shifts and masks.
template <unsigned W, unsigned I>
inline void decode_one(const uint8_t* in, uint32_t* out) {
  constexpr unsigned kBit = I * W;
  constexpr unsigned kWord = kBit / 32;
  constexpr unsigned kShift = kBit % 32;
  constexpr uint32_t kMask = W == 32 ? ~uint32_t{0} : (uint32_t{1} << W) - 1;
  uint32_t v = load_le32(in + 4 * kWord) >> kShift;
  // At width 5, value 6 starts at bit 30: 2 bits come from word 0 and 3 from word 1. The condition
  // also keeps the last value from loading a word beyond the input.
  if constexpr (kShift + W > 32) v |= load_le32(in + 4 * (kWord + 1)) << (32 - kShift);
  out[I] = v & kMask;
}

template <unsigned W>
void decode32(const uint8_t* in, uint32_t* out) {
  [&]<unsigned... I>(std::integer_sequence<unsigned, I...>) {
    (decode_one<W, I>(in, out), ...);
  }(std::make_integer_sequence<unsigned, 32>{});
}

template <unsigned... W>
constexpr std::array<Decode32Fn, sizeof...(W) + 1> make_table(std::integer_sequence<unsigned, W...>) {
  // Slot 0 is null, so callers must handle width 0 themselves.
  return {nullptr, &decode32<W + 1>...};
}

constexpr auto kDecoders = make_table(std::make_integer_sequence<unsigned, 32>{});

}  // namespace

Decode32Fn block_decoder(unsigned num_bits) { return kDecoders[num_bits]; }

}  // namespace fulmex::bitpacker::detail
