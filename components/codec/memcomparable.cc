/*
 * Decodes one group-encoded string by copying eight bytes at a time and letting the ninth decide
 * whether to go on, stop or fail.
 */
#include "codec/memcomparable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn::codec {

Result<std::pair<size_t, size_t>> MemComparableByteCodec::try_decode_first_internal(
    Bytes input, std::span<uint8_t> dest) {
  if (dest.size() < input.size()) {
    std::fprintf(stderr, "fatal: memcomparable destination (%zu) shorter than input (%zu)\n",
                 dest.size(), input.size());
    std::abort();
  }
  const uint8_t* in = input.data();
  uint8_t* out = dest.data();
  size_t remaining = input.size();
  size_t groups = 0;
  for (;;) {
    // Also reached after a full group, so input that ends on a 0xFF marker is EOF.
    if (remaining < 9) return Error::eof();
    // dest >= input, so the 8 bytes of every complete group fit.
    std::memcpy(out, in, 8);
    uint8_t marker = in[8];
    in += 9;
    out += 8;
    remaining -= 9;
    ++groups;
    if (marker == 0xFF) continue;
    if (marker < 0xF7) return Error::data_padding();
    // The marker is 0xF7..0xFE here, so pad is 1..8: a single group with marker 0xFC gives pad 3
    // and returns (9, 5).
    size_t pad = 0xFF - marker;
    for (size_t i = 0; i < pad; ++i) {
      // out is already past the group, so out[-1] is its last byte and the check runs backwards.
      if (out[-1 - static_cast<ptrdiff_t>(i)] != 0) return Error::data_padding();
    }
    return std::pair<size_t, size_t>(9 * groups, 8 * groups - pad);
  }
}

}  // namespace vorn::codec
