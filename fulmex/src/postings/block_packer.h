// The 128-value packed block of postings and positions: 128 u32 values at
// one bit width, dealt to four interleaved 32-bit lanes (value i is value
// number i / 4 of lane i % 4), 16 bytes per bit of width. Byte layout:
// docs/formats/engine-postings.md.
//
// Two implementations give identical bytes: plain integer code and 128-bit
// vector code (one lane per 32-bit element), the latter chosen at run time
// when the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fulmex::postings {

inline constexpr size_t kBlockLen = 128;
inline constexpr uint32_t kMaxBlockWidth = 32;

// Bytes a block of `width` bits takes: 16 per bit, none at width 0.
constexpr size_t packed_block_len(uint32_t width) { return size_t{16} * width; }

// Significant bits of the OR of the 128 values at `values` (0..32).
uint32_t block_width(const uint32_t* values);

// Packs the 128 values at `values` at `width` (0..32) into the
// packed_block_len(width) bytes at `out`; returns that length. Bits of a
// value above `width` are dropped.
size_t pack_block(const uint32_t* values, uint32_t width, uint8_t* out);

// Unpacks 128 values of `width` (0..32) from the packed_block_len(width)
// bytes at `in` into `out`.
void unpack_block(const uint8_t* in, uint32_t width, uint32_t* out);

// The delta form of strictly increasing ids: d[0] = ids[0] - base - 1 and
// d[i] = ids[i] - ids[i - 1] - 1, except d[0] = ids[0] when base is 0 (a
// term's first block). Writes the 128 deltas to `deltas` and returns their
// width.
uint32_t strict_deltas(const uint32_t* ids, uint32_t base, uint32_t* deltas);

// Turns 128 unpacked values in place into ids by running sums.
// Strict: id[i] = id[i - 1] + v[i] + 1, with id[-1] = previous, or 2^32 - 1
// when previous is 0 (so the first id of a term's first block is v[0]).
// Not strict: id[i] = id[i - 1] + v[i], id[-1] = previous. Sums wrap.
void integrate_strict(uint32_t* values, uint32_t previous);
void integrate_plain(uint32_t* values, uint32_t previous);

// Implementation selection, for tests and benchmarks that compare both.
enum class PackerImpl { kScalar, kVector };
// Whether the vector implementation runs on this processor.
bool vector_packer_available();
// The implementation pack_block/unpack_block use.
PackerImpl active_packer();
// As pack_block/unpack_block with a chosen implementation; kVector must only
// be asked for when vector_packer_available().
size_t pack_block_with(PackerImpl impl, const uint32_t* values, uint32_t width, uint8_t* out);
void unpack_block_with(PackerImpl impl, const uint8_t* in, uint32_t width, uint32_t* out);

}  // namespace fulmex::postings
