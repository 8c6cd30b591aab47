// Writing a sequence of u64 codes with the codec that gives the smallest
// blob, and opening such a blob as typed values.
//
// Blob: one CodecType byte, then that codec's data (which begins with the
// ColumnStats). docs/formats/columnar-values.md.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "fulmex/columnar/column_values/bitpacked.h"
#include "fulmex/columnar/column_values/blockwise_linear.h"
#include "fulmex/columnar/column_values/codec_type.h"
#include "fulmex/columnar/column_values/column_values.h"
#include "fulmex/columnar/column_values/iterable.h"
#include "fulmex/columnar/column_values/linear.h"
#include "fulmex/columnar/column_values/monotonic_mapping.h"
#include "fulmex/columnar/column_values/monotonic_mapping_column.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"

namespace fulmex::columnar::column_values {

// The codec lists the engine uses: column values, and the start offsets of
// a multivalued column index.
inline constexpr CodecType kColumnValuesCodecs[] = {CodecType::kBitpacked,
                                                    CodecType::kBlockwiseLinear};
inline constexpr CodecType kStartOffsetCodecs[] = {CodecType::kBitpacked, CodecType::kLinear};

// Traverses `values` twice: once for the statistics and every codec's
// estimate, once to write the chosen codec (the smallest estimate; a tie
// keeps the codec listed first). Fails with kInvalidData "No available
// applicable codec." (writing nothing) when no codec of `codecs` can encode
// the sequence; otherwise the writer's error, if any, unchanged.
IoResult<void> serialize_u64_based_column_values(const Iterable<uint64_t>& values,
                                                 std::span<const CodecType> codecs,
                                                 common::Write& out);

// The same for codes held in memory.
inline IoResult<void> serialize_u64_based_column_values(std::span<const uint64_t> values,
                                                        std::span<const CodecType> codecs,
                                                        common::Write& out) {
  return serialize_u64_based_column_values(SpanIterable<uint64_t>(values), codecs, out);
}

// Opens a blob as values of T (u64, u32 row offsets, i64, f64, bool,
// DateTime): the codec's reader with T's mapping fused in. Fails with
// kInvalidData "Failed to read codec type" for an empty blob or an unknown
// codec byte, else with the codec's load error unchanged. The values keep
// `blob` alive.
template <typename T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values(OwnedBytes blob);

// ---- implementation

template <typename Reader, typename T>
using CodecValuesAs =
    MonotonicMappingColumn<Reader, StrictlyMonotonicMappingInverter<StrictlyMonotonicMappingToInternal<T>>>;

common::IoError codec_type_error();

template <typename T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values(OwnedBytes blob) {
  if (blob.is_empty()) return codec_type_error();
  std::optional<CodecType> type = codec_type_from_code(blob[0]);
  if (!type) return codec_type_error();
  OwnedBytes data = blob.split(1).second;
  switch (*type) {
    case CodecType::kBitpacked: {
      VORN_ASSIGN_OR_RETURN(BitpackedReader r, BitpackedReader::load(std::move(data)));
      return std::shared_ptr<const ColumnValues<T>>(
          std::make_shared<CodecValuesAs<BitpackedReader, T>>(std::move(r)));
    }
    case CodecType::kLinear: {
      VORN_ASSIGN_OR_RETURN(LinearReader r, LinearReader::load(std::move(data)));
      return std::shared_ptr<const ColumnValues<T>>(
          std::make_shared<CodecValuesAs<LinearReader, T>>(std::move(r)));
    }
    case CodecType::kBlockwiseLinear: {
      VORN_ASSIGN_OR_RETURN(BlockwiseLinearReader r, BlockwiseLinearReader::load(std::move(data)));
      return std::shared_ptr<const ColumnValues<T>>(
          std::make_shared<CodecValuesAs<BlockwiseLinearReader, T>>(std::move(r)));
    }
  }
  return codec_type_error();
}

}  // namespace fulmex::columnar::column_values
