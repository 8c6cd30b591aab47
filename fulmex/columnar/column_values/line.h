// `Line`: a line over positions 0, 1, 2, ... fitted to a block of codes, with
// a signed 32.32 fixed-point slope. All arithmetic wraps modulo 2^64.
#pragma once

#include <cstdint>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"

namespace fulmex::columnar::column_values {

using common::IoResult;

struct Line {
  uint64_t slope = 0;      // two's complement 32.32 fixed point
  uint64_t intercept = 0;  // value at position 0

  // intercept + (x · slope, arithmetic-shifted right by 32), wrapping.
  uint64_t eval(uint32_t x) const {
    uint64_t p = uint64_t{x} * slope;
    return intercept + static_cast<uint64_t>(static_cast<int64_t>(p) >> 32);
  }

  // Fits a line to `ys`. Precondition: ys is not empty. When `residuals` has
  // the length of `ys` it receives ys[i] - eval(i) of the fitted line, which
  // saves the caller another pass.
  static Line train(std::span<const uint64_t> ys, std::span<uint64_t> residuals = {});

  // `VInt` slope, then `VInt` intercept; the writer's error unchanged.
  IoResult<void> serialize(common::Write& out) const;
  uint64_t num_bytes() const;
  // Reads the two VInts from the front of `in`, dropping them; kInvalidData
  // "Reach end of buffer while reading VInt" when cut off.
  static IoResult<Line> deserialize(std::span<const uint8_t>& in);

  friend bool operator==(const Line&, const Line&) = default;
};

}  // namespace fulmex::columnar::column_values
