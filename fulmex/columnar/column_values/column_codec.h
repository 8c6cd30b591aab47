// The writer side of a u64 codec (`ColumnCodecEstimator`) and how to get a
// fresh one per codec type. The reader side of each codec is its `load`
// function giving a concrete reader (bitpacked.h, linear.h,
// blockwise_linear.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "fulmex/columnar/column_values/codec_type.h"
#include "fulmex/columnar/column_values/column_stats.h"
#include "fulmex/columnar/column_values/iterable.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"

namespace fulmex::columnar::column_values {

// Created fresh for one sequence and used once, in this order: collect every
// code, finalize, estimate, and serialize if chosen. Not thread-safe.
class ColumnCodecEstimator {
 public:
  virtual ~ColumnCodecEstimator() = default;
  // Feeds the next codes, in sequence order.
  virtual void collect(std::span<const uint64_t> codes) = 0;
  // No more codes.
  virtual void finalize() {}
  // The bytes the codec would write after the codec byte, or nothing when it
  // cannot encode this sequence.
  virtual std::optional<uint64_t> estimate(const ColumnStats& stats) const = 0;
  // Writes the codec's data for a fresh traversal of the same codes, whose
  // statistics are `stats`. The writer's error is returned unchanged.
  virtual IoResult<void> serialize(const ColumnStats& stats, const Iterable<uint64_t>& codes,
                                   common::Write& out) const = 0;
};

// A new, empty estimator of the codec `type`.
std::unique_ptr<ColumnCodecEstimator> make_estimator(CodecType type);

}  // namespace fulmex::columnar::column_values
