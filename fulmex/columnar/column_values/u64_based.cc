/*
 * Writes 64-bit codes with whichever offered codec expects the smallest result. One traversal
 * feeds the statistics and every estimator, then the estimates are compared, and the winner
 * traverses the values again to write them. The input must therefore yield the same values each
 * time.
 */
#include "fulmex/columnar/column_values/u64_based.h"

#include <vector>

namespace fulmex::columnar::column_values {

using common::IoError;

IoError codec_type_error() { return IoError(IoError::Kind::kInvalidData, "Failed to read codec type"); }

std::unique_ptr<ColumnCodecEstimator> make_estimator(CodecType type) {
  switch (type) {
    case CodecType::kBitpacked:
      return std::make_unique<BitpackedCodecEstimator>();
    case CodecType::kLinear:
      return std::make_unique<LinearCodecEstimator>();
    case CodecType::kBlockwiseLinear:
      return std::make_unique<BlockwiseLinearEstimator>();
  }
  // Reached only for a value outside the enumerators.
  return nullptr;
}

IoResult<void> serialize_u64_based_column_values(const Iterable<uint64_t>& values,
                                                 std::span<const CodecType> codecs,
                                                 common::Write& out) {
  std::vector<std::unique_ptr<ColumnCodecEstimator>> estimators;
  for (CodecType type : codecs) estimators.push_back(make_estimator(type));

  StatsCollector collector;
  std::unique_ptr<Cursor<uint64_t>> cursor = values.boxed_iter();
  uint64_t scratch[256];
  for (auto codes = cursor->next_chunk(scratch); !codes.empty(); codes = cursor->next_chunk(scratch)) {
    for (uint64_t v : codes) collector.collect(v);
    for (auto& estimator : estimators) estimator->collect(codes);
  }
  // Must follow the last chunk and precede the estimates, so that estimators can settle anything
  // still buffered.
  for (auto& estimator : estimators) estimator->finalize();
  ColumnStats stats = collector.stats();

  // An index past the end means that nothing is chosen yet.
  size_t chosen = estimators.size();
  uint64_t best = 0;
  for (size_t i = 0; i < estimators.size(); ++i) {
    std::optional<uint64_t> size = estimators[i]->estimate(stats);
    // No estimate means the codec cannot store these values.
    if (!size) continue;
    // The strict comparison keeps the earlier codec on a tie: sizes 40, 32, 32 choose the second.
    if (chosen == estimators.size() || *size < best) {
      chosen = i;
      best = *size;
    }
  }
  if (chosen == estimators.size()) {
    return IoError(IoError::Kind::kInvalidData, "No available applicable codec.");
  }
  // The codec byte comes first, so a reader knows how to interpret the rest.
  uint8_t code = codec_code(codecs[chosen]);
  VORN_RETURN_IF_ERROR(out.write_all(std::span<const uint8_t>(&code, 1)));
  return estimators[chosen]->serialize(stats, values, out);
}

}  // namespace fulmex::columnar::column_values
