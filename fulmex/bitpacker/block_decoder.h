// Decodes 32 values of one width (1 to 32) from 4·width bytes starting on a
// byte boundary: the same bit stream seen as `width` little-endian 32-bit
// words, value i at word bits i·width ... Internal to the bit unpacker.
#pragma once

#include <cstdint>

namespace fulmex::bitpacker::detail {

using Decode32Fn = void (*)(const uint8_t* in, uint32_t* out);

// The decoder of `num_bits` (1 to 32). `in` must hold 4·num_bits bytes;
// reads nothing beyond them.
Decode32Fn block_decoder(unsigned num_bits);

}  // namespace fulmex::bitpacker::detail
