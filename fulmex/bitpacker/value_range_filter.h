// The in-place filter behind BitUnpacker::get_ids_for_value_range: keeps the
// ids of the decoded values that lie in a value range, compacted to the
// front. Two implementations with identical output: a scalar one, and one
// that takes 8 values per step with AVX2 where the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fulmex::bitpacker {

// Reads vals[0..n) and overwrites vals[0..k) with id_start + i for every i
// whose vals[i] lies in [lo, hi], ascending; returns k. Picks the AVX2 path
// when the processor supports it (checked once).
size_t filter_vals(uint32_t lo, uint32_t hi, uint32_t id_start, uint32_t* vals, size_t n);

// The two paths, exposed so tests can compare them. filter_vals_avx2 may be
// called only when avx2_supported() is true.
size_t filter_vals_scalar(uint32_t lo, uint32_t hi, uint32_t id_start, uint32_t* vals, size_t n);
size_t filter_vals_avx2(uint32_t lo, uint32_t hi, uint32_t id_start, uint32_t* vals, size_t n);
bool avx2_supported();

}  // namespace fulmex::bitpacker
