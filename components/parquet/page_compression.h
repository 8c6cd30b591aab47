// Page compression: Snappy and none, the two codecs this library reads;
// Snappy alone is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::parquet {

// Replaces `out` with the Snappy compression of `in`.
void snappy_compress(std::string_view in, std::string& out);

// Decompresses one page body of `codec` that the page header says is
// `expected_size` bytes once decompressed, into `out` (reused). The size is
// checked before anything is allocated: Snappy's own stated length must equal
// it, and no Snappy input can state more than its bytes can expand to. Other
// codecs are a kInvalidInput error naming the codec.
base::Status decompress_page(int32_t codec, std::string_view in, size_t expected_size, std::string& out);

}  // namespace vorn::parquet
