/*
 * Turns a stored bit width into an error value unless the bit unpacker accepts it, so loaders can
 * check the byte before they build an unpacker.
 */
#include "fulmex/columnar/column_values/packed_length.h"

#include "fulmex/bitpacker/bit_unpacker.h"

namespace fulmex::columnar::column_values {

common::IoResult<uint8_t> check_num_bits(const char* what, uint8_t num_bits) {
  if (bitpacker::BitUnpacker::is_valid_num_bits(num_bits)) return num_bits;
  return common::IoError(common::IoError::Kind::kInvalidData,
                         std::string(what) + " has the invalid bit width " +
                             std::to_string(num_bits));
}

}  // namespace fulmex::columnar::column_values
