// Decoders of Parquet's delta encodings as byte-array writers use them:
// DELTA_BINARY_PACKED (integers), DELTA_LENGTH_BYTE_ARRAY and
// DELTA_BYTE_ARRAY (DuckDB's choice for v2 pages).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorn::parquet {

// Decodes exactly `count` integers from the start of `bytes`; `*consumed` is
// the length of the encoded stream. A header that does not state `count`, a
// block shape the format forbids, or bits past the end are kDataCorruption.
base::Status decode_delta_binary_packed(std::string_view bytes, size_t count, std::vector<int64_t>& out,
                                        size_t* consumed);

// `count` byte arrays of DELTA_LENGTH_BYTE_ARRAY: views into `bytes`.
base::Status decode_delta_length_byte_array(std::string_view bytes, size_t count,
                                            std::vector<std::string_view>& out);

// `count` byte arrays of DELTA_BYTE_ARRAY (each a prefix of the one before
// plus a suffix), built into `out`; their total length may not pass
// `max_bytes`, which is checked as they are built.
base::Status decode_delta_byte_array(std::string_view bytes, size_t count, uint64_t max_bytes,
                                     std::vector<std::string>& out);

}  // namespace vorn::parquet
