/*
 * Merges one column of several segments into a single blob, after checking that the row counts,
 * the columns and the order agree. Numeric and IP columns become the merged index, the values and
 * the index length; Bytes and Str columns put a merged dictionary in front and its length at the
 * end. Input values are seen through views that are read while the value writers run, so the local
 * vectors behind those views must live until the write returns. Output goes to `out` front to
 * back, which is why lengths follow the parts they measure.
 */
#include "fulmex/columnar/merge/merge_column.h"

#include <limits>
#include <string>

#include "fulmex/columnar/column_index/column_index_merge.h"
#include "fulmex/columnar/column_values/monotonic_mapping.h"
#include "fulmex/columnar/column_values/monotonic_mapping_column.h"
#include "fulmex/columnar/column_values/u128_based.h"
#include "fulmex/columnar/column_values/u64_based.h"
#include "fulmex/columnar/merge/merged_values.h"
#include "fulmex/columnar/merge/term_merger.h"
#include "fulmex/common/counting_writer.h"
#include "fulmex/sstable/writer.h"

namespace fulmex::columnar::merge {
namespace {

using column_index::ColumnIndex;
using column_index::ShuffleMergeOrder;
using column_index::StackMergeOrder;
using column_values::u128;
using common::IoError;
using common::IoResult;

IoError invalid_input(std::string message) {
  return IoError(IoError::Kind::kInvalidInput, std::move(message));
}

// Wraps the values in an adapter that applies `Mapping`, and carries the index over as it is: a
// mapping of single values moves no value to another position or row.
template <typename Mapping>
reader::Column<typename Mapping::Out> remapped(const reader::Column<typename Mapping::In>& c) {
  using Inner = std::shared_ptr<const column_values::ColumnValues<typename Mapping::In>>;
  std::shared_ptr<const column_values::ColumnValues<typename Mapping::Out>> values =
      std::make_shared<column_values::MonotonicMappingColumn<Inner, Mapping>>(c.values);
  return {c.index, std::move(values)};
}

template <typename T>
reader::Column<uint64_t> as_codes(const reader::Column<T>& c) {
  // u64 values are their own codes, so they skip the adapter.
  if constexpr (std::is_same_v<T, uint64_t>) {
    return c;
  } else {
    return remapped<column_values::StrictlyMonotonicMappingToInternal<T>>(c);
  }
}

// A caller that pairs the wrong order with the inputs would make the merged
// index and values disagree or read a segment that is not there.
IoResult<void> check_shapes(std::span<const uint32_t> row_counts, size_t num_columns,
                            const MergeRowOrder& order) {
  // Has to come first: the loops below use positions up to `num_columns` to index `row_counts`.
  if (row_counts.size() != num_columns) {
    return invalid_input(std::to_string(row_counts.size()) + " row counts for " +
                         std::to_string(num_columns) + " merged segments");
  }
  if (const auto* stacked = std::get_if<StackMergeOrder>(&order)) {
    if (stacked->num_segments() != num_columns) {
      return invalid_input("stacked merge order of " + std::to_string(stacked->num_segments()) +
                           " segments for " + std::to_string(num_columns) + " segments");
    }
    // The span a stacked order gives a segment must equal its row count: offsets 0 to 100 and 100
    // to 150 need counts of 100 and 50.
    for (size_t i = 0; i < num_columns; ++i) {
      if (stacked->end(i) - stacked->offset(i) != row_counts[i]) {
        return invalid_input("stacked merge order disagrees with the row count of segment " +
                             std::to_string(i));
      }
    }
    return {};
  }
  const auto& shuffled = std::get<ShuffleMergeOrder>(order);
  if (shuffled.alive_bitsets.size() != num_columns) {
    return invalid_input("shuffled merge order has " + std::to_string(shuffled.alive_bitsets.size()) +
                         " alive sets for " + std::to_string(num_columns) + " segments");
  }
  for (const column_index::RowAddr& addr : shuffled.new_row_id_to_old_row_id) {
    // The segment is tested before it is used as an index into `row_counts`. Row ids start at 0,
    // so a segment of 10 rows accepts row 9 and refuses row 10.
    if (addr.segment_ord >= num_columns || addr.row_id >= row_counts[addr.segment_ord]) {
      return invalid_input("shuffled merge order names row " + std::to_string(addr.row_id) +
                           " of segment " + std::to_string(addr.segment_ord) + ", which does not exist");
    }
  }
  return {};
}

// Reports kInvalidData, where `invalid_input` reports kInvalidInput, so a caller can tell bad
// stored data from arguments that do not fit together.
IoError damaged_index(const std::string& what) {
  return IoError(IoError::Kind::kInvalidData, "column index to merge is damaged: " + what);
}

// Rows must rise strictly and stay below `num_rows`: with 10 rows, the sequence 2, 5, 5 fails at
// its third entry, and so does a row 10.
IoResult<void> check_rows_increase(const column_index::OptionalIndex& index, uint32_t num_rows) {
  column_index::OptionalIndexSelectCursor cursor = index.select_cursor();
  uint32_t previous = 0;
  for (uint32_t rank = 0; rank < index.num_non_nulls(); ++rank) {
    const uint32_t row = cursor.select(rank);
    // The test on `rank` lets row 0 come first, since `previous` also starts at 0.
    if (row >= num_rows || (rank > 0 && row <= previous)) {
      return damaged_index("row " + std::to_string(row) + " after row " + std::to_string(previous) +
                           " of " + std::to_string(num_rows));
    }
    previous = row;
  }
  return {};
}

// Equal neighbours are allowed, as a row without values starts where the next one does: 0, 2, 2, 5
// passes and 0, 4, 3 fails.
IoResult<void> check_offsets_increase(const column_index::StartOffsets& offsets) {
  // Kept outside the batch loop so that the first offset of a batch is compared with the last one
  // of the batch before.
  uint32_t previous = 0;
  uint32_t batch[256];
  for (uint32_t pos = 0; pos < offsets.num_vals(); pos += 256) {
    // The last batch may be short: 600 offsets are read as 256, 256 and 88.
    const std::span<uint32_t> chunk(batch, std::min<uint32_t>(256, offsets.num_vals() - pos));
    offsets.get_range(pos, chunk);
    for (uint32_t v : chunk) {
      if (v < previous) return damaged_index("start offsets decrease");
      previous = v;
    }
  }
  return {};
}

// The index merge writes what its inputs say and stops the thread on rows
// out of order, which only a damaged file can hold: such input is refused
// here instead. Opening a column checks only what reading it needs.
IoResult<void> check_index_for_merge(const ColumnIndex& index, uint32_t num_rows) {
  const auto& form = index.form();
  if (const auto* opt = std::get_if<column_index::OptionalIndex>(&form)) {
    return check_rows_increase(*opt, num_rows);
  }
  if (const auto* v1 = std::get_if<column_index::MultivaluedIndexV1>(&form)) {
    return check_offsets_increase(*v1->start_index);
  }
  // This form has both parts, a list of rows and start offsets, so it needs both checks. Forms not
  // matched here pass unchecked.
  if (const auto* v2 = std::get_if<column_index::MultivaluedIndexV2>(&form)) {
    VORN_RETURN_IF_ERROR(check_rows_increase(v2->optional_index, num_rows));
    return check_offsets_increase(*v2->start_index);
  }
  return {};
}

// Writes the low byte first whatever the host's byte order: 258 becomes 2, 1, 0, 0.
IoResult<void> write_u32(common::Write& out, uint32_t v) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return out.write_all(bytes);
}

std::vector<ColumnIndex> indexes_of(std::span<const uint32_t> row_counts,
                                    std::span<const std::optional<reader::Column<uint64_t>>> cols) {
  std::vector<ColumnIndex> indexes;
  indexes.reserve(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    // An absent column still gets an entry, an empty index over its segment's rows. Skipping it
    // would shift later segments and lose those rows from the merged index.
    indexes.push_back(cols[i] ? cols[i]->index : ColumnIndex::empty(row_counts[i]));
  }
  return indexes;
}

// The index, then the values written by `write_values`, then the index
// length.
template <typename WriteValues>
IoResult<void> write_index_and_values(std::span<const uint32_t> row_counts,
                                      std::span<const ColumnIndex> indexes,
                                      const MergeRowOrder& order, common::Write& out,
                                      WriteValues&& write_values) {
  // Runs over the inputs before `merge_column_index`, which relies on their row order.
  for (size_t i = 0; i < indexes.size(); ++i) {
    VORN_RETURN_IF_ERROR(check_index_for_merge(indexes[i], row_counts[i]));
  }
  VORN_ASSIGN_OR_RETURN(auto merged_index, column_index::merge_column_index(indexes, order));
  // The length is known once the index is serialized, but it is held back until the values are
  // out, because it belongs behind them.
  VORN_ASSIGN_OR_RETURN(uint32_t index_len, column_index::serialize_column_index(merged_index, out));
  VORN_RETURN_IF_ERROR(write_values());
  return write_u32(out, index_len);
}

IoResult<void> merge_numeric(std::span<const uint32_t> row_counts,
                             std::span<const std::optional<DynamicColumn>> columns,
                             const MergeRowOrder& order, common::Write& out) {
  std::vector<std::optional<reader::Column<uint64_t>>> codes;
  codes.reserve(columns.size());
  for (const auto& c : columns) {
    // A column of a type without u64 codes would come back as nullopt and be merged as if absent;
    // the type check in `merge_column` rules that out.
    codes.push_back(c ? dynamic_column_to_u64_monotonic(*c) : std::nullopt);
  }
  const std::vector<ColumnIndex> indexes = indexes_of(row_counts, codes);
  // Borrows `codes` and `order`, so `codes` must stay unchanged until the write below is done.
  const MergedColumnValues<uint64_t> values(codes, order);
  return write_index_and_values(row_counts, indexes, order, out, [&] {
    return column_values::serialize_u64_based_column_values(values, column_values::kColumnValuesCodecs, out);
  });
}

IoResult<void> merge_ip_addr(std::span<const uint32_t> row_counts,
                             std::span<const std::optional<DynamicColumn>> columns,
                             const MergeRowOrder& order, common::Write& out) {
  std::vector<std::optional<reader::Column<u128>>> values_by_segment;
  std::vector<ColumnIndex> indexes;
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto* ip = columns[i] ? std::get_if<reader::Column<column_values::Ipv6Addr>>(&columns[i]->variant())
                                : nullptr;
    // Both branches push to both vectors, which keeps entry i of each tied to segment i.
    if (ip) {
      values_by_segment.push_back(
          remapped<column_values::StrictlyMonotonicMappingToInternal<column_values::Ipv6Addr>>(*ip));
      indexes.push_back(ip->index);
    } else {
      values_by_segment.push_back(std::nullopt);
      indexes.push_back(ColumnIndex::empty(row_counts[i]));
    }
  }
  const MergedColumnValues<u128> values(values_by_segment, order);
  return write_index_and_values(row_counts, indexes, order, out, [&] {
    return column_values::serialize_u128_based_column_values(values, out);
  });
}

// Gives Str and Bytes columns one common form. The pointer leads into the caller's column, which
// must outlive it; null stands for a segment that adds no terms or values.
const reader::BytesColumn* bytes_of(const std::optional<DynamicColumn>& column) {
  if (!column) return nullptr;
  if (const auto* b = std::get_if<reader::BytesColumn>(&column->variant())) return b;
  if (const auto* s = std::get_if<reader::StrColumn>(&column->variant())) return &s->bytes;
  return nullptr;
}

// Writes the merged dictionary to `out` and fills `mapping`.
IoResult<void> merge_dictionaries(std::span<const reader::BytesColumn* const> columns,
                                  const MergeRowOrder& order, TermOrdinalMapping& mapping,
                                  common::Write& out) {
  std::vector<TermMerger::Input> inputs;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i]) {
      // An absent segment gets an empty table, so that table i still belongs to segment i.
      mapping.add_segment(0);
      continue;
    }
    mapping.add_segment(columns[i]->num_terms());
    VORN_ASSIGN_OR_RETURN(TermStream stream, columns[i]->dictionary->stream());
    // The segment number travels with the stream because `inputs` has no gaps: with segment 1 of
    // three absent, it holds entries for segments 0 and 2.
    inputs.push_back({static_cast<uint32_t>(i), std::move(stream)});
  }
  // Shuffled merges keep only the terms surviving rows use; a segment
  // without deletes (no alive set) keeps all of its terms.
  std::vector<std::optional<TermBitSet>> used(columns.size());
  if (const auto* shuffled = std::get_if<ShuffleMergeOrder>(&order)) {
    for (size_t i = 0; i < columns.size(); ++i) {
      // An entry left unset means that the segment keeps all its terms, which is how the loop
      // below reads it.
      if (!columns[i] || !shuffled->alive_bitsets[i]) continue;
      used[i] = compute_term_bitset(*columns[i], *shuffled->alive_bitsets[i]);
    }
  }
  TermMerger merger(std::move(inputs));
  sstable::VoidSSTableWriter dictionary(out);
  // Counts kept terms, so new ordinals have no gaps. If segment 0 holds a and c and segment 1
  // holds b and c, then a, b, c become 0, 1, 2 and the tables are [0, 2] and [1, 2]. If a is
  // dropped, b and c become 0 and 1.
  uint64_t next_ordinal = 0;
  for (;;) {
    VORN_ASSIGN_OR_RETURN(bool more, merger.advance());
    if (!more) break;
    // One segment that still needs the term is enough to keep it for the segments that share it.
    bool keep = false;
    for (const TermMatch& m : merger.matches()) {
      const auto& u = used[m.segment_ord];
      keep = keep || !u || u->contains(m.old_ordinal);
    }
    if (!keep) continue;
    VORN_RETURN_IF_ERROR(dictionary.insert(merger.key()));
    // Registers the new ordinal for each segment holding the term, since each has its own old
    // ordinal for it.
    for (const TermMatch& m : merger.matches()) {
      if (!mapping.register_from_to(m.segment_ord, m.old_ordinal, next_ordinal)) {
        return IoError(IoError::Kind::kInvalidData,
                       "dictionary of segment " + std::to_string(m.segment_ord) +
                           " holds more terms than its footer counts");
      }
    }
    ++next_ordinal;
  }
  return std::move(dictionary).finish();
}

IoResult<void> merge_bytes(std::span<const uint32_t> row_counts,
                           std::span<const std::optional<DynamicColumn>> columns,
                           const MergeRowOrder& order, common::Write& out) {
  std::vector<const reader::BytesColumn*> bytes;
  std::vector<std::optional<reader::Column<uint64_t>>> ordinals;
  for (const auto& c : columns) {
    bytes.push_back(bytes_of(c));
    ordinals.push_back(bytes.back() ? std::optional(bytes.back()->term_ord_column) : std::nullopt);
  }
  const std::vector<ColumnIndex> indexes = indexes_of(row_counts, ordinals);

  TermOrdinalMapping mapping;
  // Only the dictionary goes through the counter. The index and values are written to `out`
  // directly, so they do not add to `dictionary_len`.
  common::CountingWriter counted = common::CountingWriter::borrowing(out);
  VORN_RETURN_IF_ERROR(merge_dictionaries(bytes, order, mapping, counted));
  const uint64_t dictionary_len = counted.bytes_written();
  // The length is known only after the dictionary is written, so this failure leaves bytes in
  // `out`. Without the test the cast at the end would drop high bits: 2^32 + 5 would be stored as
  // 5.
  if (dictionary_len > std::numeric_limits<uint32_t>::max()) {
    return invalid_input("merged dictionary of " + std::to_string(dictionary_len) +
                         " bytes does not fit its u32 length");
  }
  std::vector<std::span<const uint64_t>> tables;
  // These are views of the tables in `mapping`, taken once the dictionary merge has filled them;
  // `mapping` must outlive `values`.
  for (uint32_t i = 0; i < mapping.num_segments(); ++i) tables.push_back(mapping.table(i));
  const RemappedTermOrdinalsValues values(ordinals, order, std::move(tables));
  VORN_RETURN_IF_ERROR(write_index_and_values(row_counts, indexes, order, out, [&] {
    return column_values::serialize_u64_based_column_values(values, column_values::kColumnValuesCodecs, out);
  }));
  // Comes last, after the index length, so the blob can be taken apart from its end.
  return write_u32(out, static_cast<uint32_t>(dictionary_len));
}

}  // namespace

std::optional<reader::Column<uint64_t>> dynamic_column_to_u64_monotonic(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> std::optional<reader::Column<uint64_t>> {
        using C = std::decay_t<decltype(c)>;
        // A numeric type added to the switch in `merge_column` must be listed here too, because
        // `merge_numeric` treats nullopt as an absent column.
        if constexpr (std::is_same_v<C, reader::Column<bool>> ||
                      std::is_same_v<C, reader::Column<int64_t>> ||
                      std::is_same_v<C, reader::Column<uint64_t>> ||
                      std::is_same_v<C, reader::Column<double>> ||
                      std::is_same_v<C, reader::Column<column_values::DateTime>>) {
          return as_codes(c);
        } else {
          return std::nullopt;
        }
      },
      column.variant());
}

IoResult<void> merge_column(ColumnType type, std::span<const uint32_t> row_counts,
                            std::vector<std::optional<DynamicColumn>> columns,
                            const MergeRowOrder& order, common::Write& out) {
  VORN_RETURN_IF_ERROR(check_shapes(row_counts, columns.size(), order));
  for (const auto& c : columns) {
    // Types are never converted: an I64 column in an F64 merge is refused, before anything is
    // written.
    if (c && c->column_type() != type) {
      return invalid_input("Cannot coerce column of type `" +
                           std::string(writer::column_type_name(c->column_type())) + "` to `" +
                           std::string(writer::column_type_name(type)) + "`");
    }
  }
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
    case ColumnType::kBool:
    case ColumnType::kDateTime:
      return merge_numeric(row_counts, columns, order, out);
    case ColumnType::kIpAddr:
      return merge_ip_addr(row_counts, columns, order, out);
    case ColumnType::kBytes:
    case ColumnType::kStr:
      return merge_bytes(row_counts, columns, order, out);
  }
  // Reached only when `type` holds a value outside the cases above.
  return invalid_input("unknown column type");
}

}  // namespace fulmex::columnar::merge
