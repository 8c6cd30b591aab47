// `ColumnStats`: the statistics header that opens every encoded values blob,
// and `StatsCollector`, which gathers them in one pass over the codes.
// Bytes: docs/formats/columnar-values.md.
#pragma once

#include <cstdint>
#include <optional>

#include "fulmex/columnar/column_values/divider.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/ownedbytes/owned_bytes.h"

namespace fulmex::columnar::column_values {

using common::IoResult;
using ownedbytes::OwnedBytes;

// Invariant: every code v satisfies (v - min_value) % gcd == 0; gcd >= 1.
struct ColumnStats {
  uint64_t min_value = 0;  // 0 for an empty sequence
  uint64_t max_value = 0;  // 0 for an empty sequence
  uint64_t gcd = 1;
  uint32_t num_rows = 0;

  // (max_value - min_value) / gcd.
  uint64_t amplitude() const { return (max_value - min_value) / gcd; }

  // Writes the four VInts (min, gcd, amplitude, rows); the writer's error
  // unchanged.
  IoResult<void> serialize(common::Write& out) const;
  // The length of the serialized form.
  uint64_t num_bytes() const;

  // Reads the serialized form from the front of `data` and drops it from
  // `data`. Fails with kInvalidData "Reach end of buffer while reading VInt"
  // when cut off, or "GCD of 0 is forbidden".
  static IoResult<ColumnStats> deserialize(OwnedBytes& data);

  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

// One pass over a sequence of codes. Not thread-safe.
class StatsCollector {
 public:
  void collect(uint64_t v) {
    if (!min_max_) {
      min_max_ = {v, v};
    } else {
      if (v < min_max_->min) min_max_->min = v;
      if (v > min_max_->max) min_max_->max = v;
    }
    ++num_rows_;
    if (!first_) {
      first_ = v;
      return;
    }
    uint64_t d = v > *first_ ? v - *first_ : *first_ - v;
    if (d == 0) return;
    if (!gcd_) {
      gcd_.emplace(d);
      return;
    }
    // Once the gcd is 1 it cannot shrink; the common case costs one multiply.
    if (gcd_->divisor() == 1 || gcd_->divides(d)) return;
    gcd_.emplace(euclid(d, gcd_->divisor()));
  }

  ColumnStats stats() const;

 private:
  struct MinMax {
    uint64_t min;
    uint64_t max;
  };
  static uint64_t euclid(uint64_t a, uint64_t b) {
    while (b != 0) {
      uint64_t r = a % b;
      a = b;
      b = r;
    }
    return a;
  }

  std::optional<MinMax> min_max_;
  uint32_t num_rows_ = 0;
  std::optional<uint64_t> first_;
  std::optional<DividerU64> gcd_;
};

}  // namespace fulmex::columnar::column_values
