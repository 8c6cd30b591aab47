/*
 * Turns a column's blob into a typed column: an index from rows to value positions, and the values
 * at those positions. Blobs are cut from the end, since the lengths stand in their last bytes; a
 * term blob is a dictionary followed by a complete u64 blob, so it is cut twice. After both parts
 * are open, the index is checked against the number of values before a column is handed out.
 * open_dynamic_column picks the opener by type and wraps the result, and coerce_numerical can
 * later lay a converting view over the same values.
 */
#include "fulmex/columnar/reader/dynamic_column.h"

#include <limits>
#include <string>

#include "fulmex/columnar/column_values/monotonic_mapping.h"
#include "fulmex/columnar/column_values/monotonic_mapping_column.h"
#include "fulmex/columnar/column_values/u128_based.h"
#include "fulmex/columnar/column_values/u64_based.h"
#include "fulmex/common/vint.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/common/little_endian.h"

namespace fulmex::columnar::reader {
namespace {

using column_values::ColumnValues;
using column_values::MonotonicMappingColumn;
using common::IoError;
using common::IoResult;
using ownedbytes::OwnedBytes;

IoError invalid(std::string message) { return IoError(IoError::Kind::kInvalidData, std::move(message)); }

using common::load_le32;

// Cuts the trailing u32 length off `blob` and splits the rest into its
// first `length` bytes and the bytes after them.
IoResult<std::pair<OwnedBytes, OwnedBytes>> split_by_trailing_len(const OwnedBytes& blob,
                                                                  const char* what) {
  // Without this test the subtraction below would wrap around for a blob shorter than its own
  // length field.
  if (blob.len() < 4) {
    return invalid(std::string("column blob of ") + std::to_string(blob.len()) +
                   " bytes has no room for its " + what + " length");
  }
  const size_t body = blob.len() - 4;
  const uint32_t len = load_le32(blob.data() + body);
  // A length equal to body is accepted and leaves the second part empty. With a 20-byte blob, body
  // is 16; a length of 6 gives bytes 0..5 and 6..15, while 17 is refused.
  if (len > body) {
    return invalid(std::string("column blob ") + what + " length " + std::to_string(len) +
                   " exceeds the " + std::to_string(body) + " bytes before it");
  }
  return std::pair{blob.slice(0, len), blob.slice(len, body)};
}

// Value positions the index hands out must exist among the values, or a
// read of the column would run past its bytes.
IoResult<void> check_index_fits_values(const ColumnIndex& index, uint32_t num_vals,
                                       uint32_t num_rows) {
  auto mismatch = [&](const std::string& what) {
    return invalid("column index does not match its " + std::to_string(num_vals) +
                   " values: " + what);
  };
  const auto& form = index.form();
  if (std::holds_alternative<column_index::FullIndex>(form)) {
    // A full index uses the row number itself as the value position, so the two counts must be
    // equal.
    if (num_vals != num_rows) return mismatch("full index over " + std::to_string(num_rows) + " rows");
  } else if (const auto* opt = std::get_if<column_index::OptionalIndex>(&form)) {
    // Each row present in an optional index owns exactly one value, so its count of non-null rows
    // is the number of values.
    if (opt->num_non_nulls() != num_vals) {
      return mismatch("optional index of " + std::to_string(opt->num_non_nulls()) + " rows");
    }
  } else if (const auto* v1 = std::get_if<column_index::MultivaluedIndexV1>(&form)) {
    // Row r owns the positions from start r up to start r + 1, so n rows need n + 1 offsets. Rows
    // holding 2, 0 and 1 values have the offsets 0, 2, 2, 3. The largest offset is an end position
    // and may equal num_vals. Adding in 64 bits keeps the sum from wrapping at the largest
    // uint32_t row count.
    if (v1->start_index->num_vals() != num_rows + uint64_t{1} ||
        v1->start_index->max_value() > num_vals) {
      return mismatch("start offsets beyond the values");
    }
  } else if (const auto* v2 = std::get_if<column_index::MultivaluedIndexV2>(&form)) {
    // Here the offsets cover only the rows that have values. The same three rows list rows 0 and 2
    // and keep the offsets 0, 2, 3: two non-null rows, three offsets.
    if (v2->start_index->num_vals() != v2->optional_index.num_non_nulls() + uint64_t{1} ||
        v2->start_index->max_value() > num_vals) {
      return mismatch("start offsets beyond the values");
    }
  }
  return {};
}

IoResult<Column<Ipv6Addr>> open_ip_addr_column(const OwnedBytes& blob, uint32_t format_version,
                                               uint32_t num_rows) {
  VORN_ASSIGN_OR_RETURN(auto parts, split_by_trailing_len(blob, "index"));
  VORN_ASSIGN_OR_RETURN(ColumnIndex index,
                        column_index::open_column_index(std::move(parts.first), format_version));
  // This span is a cursor over the second part: reading the count moves it forward, and what
  // remains tells how many bytes the count took.
  std::span<const uint8_t> rest = parts.second.as_span();
  // The leading count repeats the footer's; only the footer's is used.
  VORN_RETURN_IF_ERROR(common::VInt::deserialize_u64(rest));
  if (rest.empty()) return IoError(IoError::Kind::kUnexpectedEof, "failed to fill whole buffer");
  if (rest[0] != column_values::kCompactSpaceCodecCode) {
    return invalid("Unknown code `" + std::to_string(rest[0]) + ".`");
  }
  // The start skips the count and the codec byte. If the part has 50 bytes and the count took 2,
  // 48 remain and the body starts at 50 - 48 + 1 = 3. The slice is cut from the OwnedBytes, not
  // from the span, because a span would not keep the memory alive.
  OwnedBytes body = parts.second.slice(parts.second.len() - rest.size() + 1, parts.second.len());
  VORN_ASSIGN_OR_RETURN(column_values::CompactSpaceDecompressor decompressor,
                        column_values::CompactSpaceDecompressor::open(std::move(body)));
  // The count has to be read before the decompressor is moved into the values below.
  VORN_RETURN_IF_ERROR(check_index_fits_values(index, decompressor.num_vals(), num_rows));
  using Mapping = column_values::StrictlyMonotonicMappingInverter<
      column_values::StrictlyMonotonicMappingToInternal<Ipv6Addr>>;
  std::shared_ptr<const ColumnValues<Ipv6Addr>> values =
      std::make_shared<MonotonicMappingColumn<column_values::CompactSpaceDecompressor, Mapping>>(
          std::move(decompressor));
  return Column<Ipv6Addr>{std::move(index), std::move(values)};
}

// Lays Mapping over the values of c and reuses its index, since a conversion changes neither rows
// nor positions. The shared pointer keeps the source values alive even after c is gone. Whether
// the values fit the target type is for the caller to check first.
template <typename Mapping, typename From>
Column<typename Mapping::Out> mapped(const Column<From>& c) {
  using Inner = std::shared_ptr<const ColumnValues<From>>;
  std::shared_ptr<const ColumnValues<typename Mapping::Out>> values =
      std::make_shared<MonotonicMappingColumn<Inner, Mapping>>(c.values);
  return Column<typename Mapping::Out>{c.index, std::move(values)};
}

}  // namespace

template <typename T>
IoResult<Column<T>> open_column_u64(const OwnedBytes& blob, uint32_t format_version,
                                          uint32_t num_rows) {
  VORN_ASSIGN_OR_RETURN(auto parts, split_by_trailing_len(blob, "index"));
  VORN_ASSIGN_OR_RETURN(ColumnIndex index,
                        column_index::open_column_index(std::move(parts.first), format_version));
  VORN_ASSIGN_OR_RETURN(auto values,
                        column_values::load_u64_based_column_values<T>(std::move(parts.second)));
  VORN_RETURN_IF_ERROR(check_index_fits_values(index, values->num_vals(), num_rows));
  return Column<T>{std::move(index), std::move(values)};
}

// The template body is in this source file, so other files can link only against the types
// instantiated here. A new value type needs its own line.
template IoResult<Column<bool>> open_column_u64(const OwnedBytes&, uint32_t, uint32_t);
template IoResult<Column<int64_t>> open_column_u64(const OwnedBytes&, uint32_t, uint32_t);
template IoResult<Column<uint64_t>> open_column_u64(const OwnedBytes&, uint32_t, uint32_t);
template IoResult<Column<double>> open_column_u64(const OwnedBytes&, uint32_t, uint32_t);
template IoResult<Column<DateTime>> open_column_u64(const OwnedBytes&, uint32_t, uint32_t);

IoResult<BytesColumn> open_column_bytes(const OwnedBytes& blob, uint32_t format_version,
                                        uint32_t num_rows) {
  VORN_ASSIGN_OR_RETURN(auto parts, split_by_trailing_len(blob, "dictionary"));
  VORN_ASSIGN_OR_RETURN(sstable::VoidSSTable dictionary,
                        sstable::VoidSSTable::open(ownedbytes::FileSlice::from(std::move(parts.first))));
  VORN_ASSIGN_OR_RETURN(Column<uint64_t> ordinals,
                        open_column_u64<uint64_t>(parts.second, format_version, num_rows));
  // Checking the maximum covers every ordinal at once: with 5 terms the valid ones are 0 to 4. A
  // column without values is exempt, because with an empty dictionary even a maximum of 0 would
  // fail the test 0 >= 0.
  if (ordinals.values->num_vals() > 0 && ordinals.values->max_value() >= dictionary.num_terms()) {
    return invalid("term ordinal " + std::to_string(ordinals.values->max_value()) +
                   " outside the dictionary of " + std::to_string(dictionary.num_terms()) + " terms");
  }
  return BytesColumn{std::make_shared<const sstable::VoidSSTable>(std::move(dictionary)),
                     std::move(ordinals)};
}

ColumnType DynamicColumn::column_type() const {
  // Indexed by the variant's position, so this list must keep the order of DynamicColumn::Variant;
  // a new alternative has to be added in both places.
  static constexpr ColumnType kByVariant[] = {ColumnType::kBool,   ColumnType::kI64,
                                              ColumnType::kU64,    ColumnType::kF64,
                                              ColumnType::kIpAddr, ColumnType::kDateTime,
                                              ColumnType::kBytes,  ColumnType::kStr};
  return kByVariant[v_.index()];
}

const ColumnIndex& DynamicColumn::column_index() const {
  // The written-out return type matters: a deduced one would copy the index and leave the caller
  // with a reference to a dead temporary. For term columns the index belongs to the ordinals, one
  // level deeper for StrColumn.
  return std::visit(
      [](const auto& c) -> const ColumnIndex& {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, BytesColumn>) {
          return c.term_ord_column.index;
        } else if constexpr (std::is_same_v<C, StrColumn>) {
          return c.bytes.term_ord_column.index;
        } else {
          return c.index;
        }
      },
      v_);
}

std::optional<DynamicColumn> DynamicColumn::coerce_numerical(NumericalType target) const {
  using column_values::MapI64ToF64;
  using column_values::MapI64ToU64;
  using column_values::MapU64ToF64;
  using column_values::MapU64ToI64;
  constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const auto* i64 = std::get_if<Column<int64_t>>(&v_);
  const auto* u64 = std::get_if<Column<uint64_t>>(&v_);
  const auto* f64 = std::get_if<Column<double>>(&v_);
  switch (target) {
    case NumericalType::kI64:
      if (i64) return *this;
      // The maximum decides for the whole column: 9223372036854775807 still passes, and one more
      // gives no column at all rather than some wrapped values.
      if (u64 && u64->values->max_value() <= kI64Max) {
        return DynamicColumn(mapped<MapU64ToI64>(*u64));
      }
      return std::nullopt;
    case NumericalType::kU64:
      if (u64) return *this;
      // One negative value rules out the unsigned view; a minimum of 0 is enough to allow it.
      if (i64 && i64->values->min_value() >= 0) return DynamicColumn(mapped<MapI64ToU64>(*i64));
      return std::nullopt;
    case NumericalType::kF64:
      if (f64) return *this;
      // Integers always convert, but a double cannot hold every integer beyond 2^53 in magnitude,
      // so large neighbours may become equal.
      if (i64) return DynamicColumn(mapped<MapI64ToF64>(*i64));
      if (u64) return DynamicColumn(mapped<MapU64ToF64>(*u64));
      return std::nullopt;
  }
  return std::nullopt;
}

IoResult<DynamicColumn> open_dynamic_column(OwnedBytes blob, ColumnType type,
                                            uint32_t format_version, uint32_t num_rows) {
  switch (type) {
    case ColumnType::kBool: {
      VORN_ASSIGN_OR_RETURN(auto c, open_column_u64<bool>(blob, format_version, num_rows));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::kI64: {
      VORN_ASSIGN_OR_RETURN(auto c, open_column_u64<int64_t>(blob, format_version, num_rows));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::kU64: {
      VORN_ASSIGN_OR_RETURN(auto c, open_column_u64<uint64_t>(blob, format_version, num_rows));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::kF64: {
      VORN_ASSIGN_OR_RETURN(auto c, open_column_u64<double>(blob, format_version, num_rows));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::kDateTime: {
      VORN_ASSIGN_OR_RETURN(auto c, open_column_u64<DateTime>(blob, format_version, num_rows));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::kIpAddr: {
      VORN_ASSIGN_OR_RETURN(auto c, open_ip_addr_column(blob, format_version, num_rows));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::kBytes: {
      VORN_ASSIGN_OR_RETURN(auto c, open_column_bytes(blob, format_version, num_rows));
      return DynamicColumn(std::move(c));
    }
    case ColumnType::kStr: {
      VORN_ASSIGN_OR_RETURN(auto c, open_column_bytes(blob, format_version, num_rows));
      // Str and Bytes share one blob layout; the wrapper alone tells them apart, and column_type
      // relies on it.
      return DynamicColumn(StrColumn{std::move(c)});
    }
  }
  // Reached when type holds a number that matches no enumerator, which a cast from a raw byte can
  // produce.
  return invalid("Unknown column code `" + std::to_string(static_cast<int>(type)) + "`");
}

}  // namespace fulmex::columnar::reader
