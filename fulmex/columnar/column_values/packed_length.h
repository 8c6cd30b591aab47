// Length checks shared by the codec loaders: a packed run shorter than its
// rows need is refused at load time, so readers never meet it.
#pragma once

#include <cstdint>
#include <string>

#include "fulmex/common/io_error.h"

namespace fulmex::columnar::column_values {

// Bytes of `num_values` values of width `num_bits`.
inline uint64_t packed_len(uint64_t num_values, unsigned num_bits) {
  return (num_values * num_bits + 7) / 8;
}

// kInvalidData naming `what` when `available` < `needed`.
inline common::IoResult<void> check_packed_len(const char* what, uint64_t available,
                                               uint64_t needed) {
  if (available >= needed) return {};
  return common::IoError(common::IoError::Kind::kInvalidData,
                         std::string(what) + " holds " + std::to_string(available) +
                             " bytes of packed values but needs " + std::to_string(needed));
}

// kInvalidData for a width byte no packed run may have (57 to 63, above 64).
common::IoResult<uint8_t> check_num_bits(const char* what, uint8_t num_bits);

}  // namespace fulmex::columnar::column_values
