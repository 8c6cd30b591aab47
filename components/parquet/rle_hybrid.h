// Decoder of Parquet's RLE / bit-packed hybrid encoding, which carries
// definition levels and dictionary indices.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorn::parquet {

// Decodes exactly `count` values of `bit_width` bits (0 to 32) from `bytes`
// (without a length prefix) into `out`, replacing its content. Values of a
// final bit-packed group beyond `count` are ignored. Runs that need more
// bytes than `bytes` holds, or a width above 32, are kDataCorruption errors.
// `count` must already be checked against what the caller allows: `out`
// grows to it.
base::Status decode_rle_hybrid(std::string_view bytes, int bit_width, size_t count,
                               std::vector<uint32_t>& out);

}  // namespace vorn::parquet
