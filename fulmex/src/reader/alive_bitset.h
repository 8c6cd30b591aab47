// `AliveBitSet`: the documents of a segment that are not deleted, as read
// from the segment's delete file, with their number computed once.
#pragma once

#include <cstdint>

#include "fulmex/bitpacker/bit_set.h"
#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/owned_bytes.h"

namespace fulmex::reader {

// Cheap to copy (copies share the bytes); read-only, so usable from any
// number of threads.
class AliveBitSet {
 public:
  // Opens a serialized bit set (u32 LE bit count, then u64 LE words; bit d
  // set means document d is alive). Bytes shorter than the header, or whose
  // word area is not whole 8-byte words or too short for the bit count, fail
  // with kInvalidData. The set keeps `bytes` alive.
  static common::IoResult<AliveBitSet> open(ownedbytes::OwnedBytes bytes);

  // The number of alive documents. Bits at or above num_bits() (spare bits
  // of the last word) never count, so this always equals the number of
  // documents iteration yields.
  uint32_t num_alive_docs() const { return num_alive_; }
  // The number of documents the set covers (the segment's max_doc).
  uint32_t num_bits() const { return bits_.max_value(); }
  bool is_alive(uint32_t doc) const { return bits_.contains(doc); }
  bool is_deleted(uint32_t doc) const { return !bits_.contains(doc); }
  // The underlying set; valid while this value lives.
  const bitpacker::ReadOnlyBitSet& bitset() const { return bits_; }

 private:
  friend AliveBitSet intersect_alive_bitsets(const AliveBitSet&, const AliveBitSet&);
  explicit AliveBitSet(bitpacker::ReadOnlyBitSet bits) : bits_(std::move(bits)), num_alive_(bits_.len()) {}

  bitpacker::ReadOnlyBitSet bits_;
  uint32_t num_alive_;
};

// The documents alive in both sets. Precondition: both cover the same
// number of documents (sets of one segment); otherwise the process stops.
AliveBitSet intersect_alive_bitsets(const AliveBitSet& a, const AliveBitSet& b);

}  // namespace fulmex::reader
