/*
 * Writes a column index to bytes, opens one again, and tells which value positions belong to a
 * row. The first byte holds the cardinality and decides what follows: nothing, a row set, or, for
 * multivalued columns, a row set, its start offsets and the row set's length. Opening checks the
 * multivalued parts against each other and builds one form of a variant. Queries visit that form
 * and, where needed, go from row to rank to a pair of offsets. Writing produces the version 2
 * multivalued layout, while opening also accepts version 1.
 */
#include "fulmex/columnar/column_index/column_index.h"

#include <fmt/format.h>

#include "fulmex/columnar/column_values/u64_based.h"
#include "fulmex/common/counting_writer.h"
#include "fulmex/common/little_endian.h"

namespace fulmex::columnar::column_index {

using common::IoError;

namespace {

// Joins several lambdas into one object with an overloaded call operator, so std::visit picks the
// one that fits the form held. A new form without a matching lambda fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The start offsets are u32 row offsets; the value codecs take u64 codes.
class WidenedOffsets final : public column_values::Iterable<uint64_t> {
 public:
  explicit WidenedOffsets(const RowIds& offsets) : offsets_(offsets) {}

  // Each call asks the offsets for another cursor, since the codec choice goes over them several
  // times.
  std::unique_ptr<column_values::Cursor<uint64_t>> boxed_iter() const override {
    return std::make_unique<Cursor>(offsets_.boxed_iter());
  }

 private:
  class Cursor final : public column_values::Cursor<uint64_t> {
   public:
    explicit Cursor(std::unique_ptr<column_values::Cursor<uint32_t>> inner) : inner_(std::move(inner)) {}
    size_t next_batch(std::span<uint64_t> out) override {
      // A larger request is filled only in part: with room for 1000 values, one call yields at
      // most 256, the size of the u32 buffer they pass through.
      size_t n = inner_->next_batch(std::span<uint32_t>(narrow_).first(std::min(out.size(), kBatch)));
      std::copy_n(narrow_, n, out.begin());
      return n;
    }

   private:
    static constexpr size_t kBatch = 256;
    std::unique_ptr<column_values::Cursor<uint32_t>> inner_;
    uint32_t narrow_[kBatch];
  };

  // Borrowed, so the offsets must outlive this object; serialize_column_index uses it only as a
  // temporary within one call.
  const RowIds& offsets_;
};

IoError corrupt(std::string message) {
  return IoError(IoError::Kind::kInvalidData, "Corrupt column index: " + std::move(message));
}

uint32_t start_at(const StartOffsets& starts, uint32_t i) { return starts.get_val(i); }

// Version 1 has one entry per row plus the total; rows at or beyond the last
// entry have no values.
RowRange v1_range(const MultivaluedIndexV1& mv, uint32_t row) {
  const StartOffsets& starts = *mv.start_index;
  // The addition is done in 64 bits so that row 2^32 - 1 cannot wrap to 0 and pass. With 4
  // entries, row 2 reads entries 2 and 3, and row 3 gets an empty range.
  if (uint64_t{row} + 1 >= starts.num_vals()) return {};
  return {start_at(starts, row), start_at(starts, row + 1)};
}

// Offsets exist only for rows with values and are indexed by rank. If rows 2 and 5 have values and
// the offsets are 0, 3, 4, row 5 has rank 1 and owns position 3 alone, while row 3 has no rank and
// gets an empty range.
RowRange v2_range(const MultivaluedIndexV2& mv, uint32_t row) {
  std::optional<uint32_t> rank = mv.optional_index.rank_if_exists(row);
  if (!rank) return {};
  return {start_at(*mv.start_index, *rank), start_at(*mv.start_index, *rank + 1)};
}

IoResult<std::shared_ptr<const StartOffsets>> load_start_offsets(OwnedBytes bytes) {
  return column_values::load_u64_based_column_values<uint32_t>(std::move(bytes));
}

}  // namespace

Cardinality serializable_cardinality(const SerializableColumnIndex& index) {
  // The variant lists its alternatives in the order of the enumerator values, so its index is the
  // stored code. Reordering either one alone would write wrong codes.
  return static_cast<Cardinality>(index.index());
}

IoResult<uint32_t> serialize_column_index(const SerializableColumnIndex& index, common::Write& out) {
  common::CountingWriter counted = common::CountingWriter::borrowing(out);
  uint8_t code = static_cast<uint8_t>(serializable_cardinality(index));
  VORN_RETURN_IF_ERROR(counted.write_all(std::span<const uint8_t>(&code, 1)));
  if (const auto* optional = std::get_if<SerializableOptionalIndex>(&index)) {
    VORN_RETURN_IF_ERROR(serialize_optional_index(*optional->non_null_row_ids, optional->num_rows, counted));
  } else if (const auto* multi = std::get_if<SerializableMultivalueIndex>(&index)) {
    uint64_t before = counted.bytes_written();
    const SerializableOptionalIndex& rows = multi->doc_ids_with_values;
    VORN_RETURN_IF_ERROR(serialize_optional_index(*rows.non_null_row_ids, rows.num_rows, counted));
    // The difference leaves out the cardinality byte, which was counted before the row set began.
    uint32_t optional_len = static_cast<uint32_t>(counted.bytes_written() - before);
    VORN_RETURN_IF_ERROR(column_values::serialize_u64_based_column_values(
        WidenedOffsets(*multi->start_offsets), column_values::kStartOffsetCodecs, counted));
    // Low byte first, whatever the machine's byte order, to match load_le32 on opening. The length
    // is known only once the row set is written, so it goes last, where a reader finds it from the
    // end.
    uint8_t len_bytes[4] = {static_cast<uint8_t>(optional_len), static_cast<uint8_t>(optional_len >> 8),
                            static_cast<uint8_t>(optional_len >> 16), static_cast<uint8_t>(optional_len >> 24)};
    VORN_RETURN_IF_ERROR(counted.write_all(len_bytes));
  }
  return static_cast<uint32_t>(counted.bytes_written());
}

// With no rows, Full holds trivially and, as the lowest code, does not raise the maximum a merge
// takes.
Cardinality ColumnIndex::get_cardinality() const {
  return std::visit(Overloaded{
                        [](const EmptyIndex& e) { return e.num_docs > 0 ? Cardinality::kOptional : Cardinality::kFull; },
                        [](const FullIndex&) { return Cardinality::kFull; },
                        [](const OptionalIndex&) { return Cardinality::kOptional; },
                        [](const MultivaluedIndexV1&) { return Cardinality::kMultivalued; },
                        [](const MultivaluedIndexV2&) { return Cardinality::kMultivalued; },
                    },
                    form_);
}

bool ColumnIndex::has_value(uint32_t row) const {
  return std::visit(Overloaded{
                        [](const EmptyIndex&) { return false; },
                        [](const FullIndex&) { return true; },
                        [row](const OptionalIndex& o) { return o.contains(row); },
                        [row](const MultivaluedIndexV1& mv) { return !v1_range(mv, row).empty(); },
                        [row](const MultivaluedIndexV2& mv) { return !v2_range(mv, row).empty(); },
                    },
                    form_);
}

RowRange ColumnIndex::value_row_ids(uint32_t row) const {
  return std::visit(Overloaded{
                        [](const EmptyIndex&) { return RowRange{}; },
                        [row](const FullIndex&) { return RowRange{row, row + 1}; },
                        [row](const OptionalIndex& o) {
                          // Values are stored only for present rows, so the rank is the position:
                          // with rows 1 and 4 present, row 4 gives {1, 2} and row 2 gives an empty
                          // range.
                          std::optional<uint32_t> rank = o.rank_if_exists(row);
                          return rank ? RowRange{*rank, *rank + 1} : RowRange{};
                        },
                        [row](const MultivaluedIndexV1& mv) { return v1_range(mv, row); },
                        [row](const MultivaluedIndexV2& mv) { return v2_range(mv, row); },
                    },
                    form_);
}

IoResult<ColumnIndex> open_column_index(OwnedBytes bytes, uint32_t format_version) {
  if (bytes.is_empty()) {
    return IoError(IoError::Kind::kUnexpectedEof, "Failed to deserialize column index. Empty buffer.");
  }
  // Checked before the cardinality code, so an unknown version is refused even for full and
  // optional columns, which are read the same way in both versions.
  if (format_version != kColumnarFormatV1 && format_version != kColumnarFormatV2) {
    return IoError(IoError::Kind::kInvalidData,
                   fmt::format("Unsupported columnar format version {}", format_version));
  }
  uint8_t code = bytes[0];
  OwnedBytes rest = bytes.split(1).second;
  switch (code) {
    case static_cast<uint8_t>(Cardinality::kFull):
      return ColumnIndex(FullIndex{});
    case static_cast<uint8_t>(Cardinality::kOptional): {
      VORN_ASSIGN_OR_RETURN(OptionalIndex optional, open_optional_index(std::move(rest)));
      return ColumnIndex(std::move(optional));
    }
    case static_cast<uint8_t>(Cardinality::kMultivalued):
      break;
    default:
      return IoError(IoError::Kind::kInvalidData, "Invalid data");
  }

  // In version 1 all bytes after the code are start offsets, with no row set or length.
  if (format_version == kColumnarFormatV1) {
    VORN_ASSIGN_OR_RETURN(auto starts, load_start_offsets(std::move(rest)));
    return ColumnIndex(MultivaluedIndexV1{std::move(starts)});
  }
  if (rest.len() < 4) {
    return corrupt(fmt::format("multivalued index of {} bytes has no room for its 4-byte length", rest.len()));
  }
  // With 100 bytes left and a stored length of 30, body has 96 bytes: the row set takes the first
  // 30 and the offsets the other 66.
  auto [body, len_bytes] = rest.rsplit(4);
  uint32_t optional_len = common::load_le32(len_bytes.data());
  // The length comes from the file, so it is compared with what is there before body is split by
  // it.
  if (optional_len > body.len()) {
    return corrupt(fmt::format("multivalued index says its row set takes {} bytes, only {} precede the length",
                               optional_len, body.len()));
  }
  auto [optional_bytes, start_bytes] = body.split(optional_len);
  VORN_ASSIGN_OR_RETURN(OptionalIndex optional, open_optional_index(std::move(optional_bytes)));
  VORN_ASSIGN_OR_RETURN(auto starts, load_start_offsets(std::move(start_bytes)));
  // Each present row reads the offsets of its rank and the next one.
  if (uint64_t{optional.num_non_nulls()} + 1 != starts->num_vals()) {
    return corrupt(fmt::format("{} rows with values need {} start offsets, found {}", optional.num_non_nulls(),
                               uint64_t{optional.num_non_nulls()} + 1, starts->num_vals()));
  }
  // The count check lets v2_range read rank + 1 without a test of its own. Version 1 has no such
  // check here, so v1_range compares with the entry count on each call.
  return ColumnIndex(MultivaluedIndexV2{std::move(optional), std::move(starts)});
}

}  // namespace fulmex::columnar::column_index
