/*
 * Opens a serialized alive set or intersects two; both results pass through the private
 * constructor, which counts the alive documents from the final bits.
 */
#include "fulmex/src/reader/alive_bitset.h"

namespace fulmex::reader {

common::IoResult<AliveBitSet> AliveBitSet::open(ownedbytes::OwnedBytes bytes) {
  VORN_ASSIGN_OR_RETURN(bitpacker::ReadOnlyBitSet bits, bitpacker::ReadOnlyBitSet::open(std::move(bytes)));
  return AliveBitSet(std::move(bits));
}

AliveBitSet intersect_alive_bitsets(const AliveBitSet& a, const AliveBitSet& b) {
  return AliveBitSet(bitpacker::intersect_bitsets(a.bits_, b.bits_));
}

}  // namespace fulmex::reader
