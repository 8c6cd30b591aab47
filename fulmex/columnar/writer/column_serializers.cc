/*
 * Turns the recorded operation log of one column into its blob. Replaying the log fills the shared
 * SerializeBuffers with values and row lists and yields an index that borrows those lists, so the
 * blob must be written before the buffers are used for another column. Numerical, bool and term
 * columns share one u64 frame, while addresses take a 128-bit path. Term columns first write a
 * sorted dictionary and translate the logged ids into positions in it. Lengths follow the parts
 * they measure, because they are known only once those parts are written.
 */
#include "fulmex/columnar/writer/column_serializers.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "fulmex/columnar/column_operation/column_operation.h"
#include "fulmex/columnar/column_values/iterable.h"
#include "fulmex/columnar/column_values/u128_based.h"
#include "fulmex/columnar/column_values/u64_based.h"
#include "fulmex/columnar/writer/operation_log.h"
#include "fulmex/common/byte_sort.h"
#include "fulmex/common/counting_writer.h"
#include "fulmex/common/populating_allocator.h"
#include "fulmex/sstable/writer.h"

namespace fulmex::columnar::writer {
namespace {

using column_index::SerializableColumnIndex;
using column_index::SerializableFullIndex;
using column_index::SerializableOptionalIndex;
using column_operation::NewRow;
using column_values::SpanIterable;
using common::IoError;

// The result points into the caller's memory. Growing or destroying the vector behind the span
// would leave it dangling.
std::unique_ptr<const column_index::RowIds> borrow_rows(std::span<const uint32_t> rows) {
  return std::make_unique<SpanIterable<uint32_t>>(rows);
}

// Replays a log into `values` (through `map`, which may fail) and the
// buffers' index lists, and gives the index of `cardinality`. The index
// borrows the buffers: valid until they change.
template <typename Decoder, typename Out, typename Map>
IoResult<SerializableColumnIndex> replay(Decoder decoder, Cardinality cardinality,
                                         uint32_t num_rows, SerializeBuffers& buffers,
                                         std::vector<Out>& values, Map&& map) {
  // Rows left from the previous column would otherwise join this one. clear keeps the capacity, so
  // later columns can reuse the memory.
  values.clear();
  buffers.row_ids.clear();
  buffers.multivalued.reset();
  while (true) {
    VORN_ASSIGN_OR_RETURN(auto op, decoder.next());
    if (!op) break;
    if (const NewRow* row = std::get_if<NewRow>(&*op)) {
      // A row is listed as soon as it is announced, so in an optional column each announced row
      // must be followed by exactly one value. Rows 2 and 5 with one value each give row_ids 2, 5
      // and two values. A full column needs no list, as position and row are the same.
      if (cardinality == Cardinality::kOptional) buffers.row_ids.push_back(row->row_id);
      if (cardinality == Cardinality::kMultivalued) buffers.multivalued.record_row(row->row_id);
      continue;
    }
    if (cardinality == Cardinality::kMultivalued) buffers.multivalued.record_value();
    // A failed conversion ends the replay with its error. The buffers are then half filled, which
    // the clearing at the start of the next replay makes harmless.
    VORN_ASSIGN_OR_RETURN(Out value, map(std::get<1>(*op)));
    values.push_back(value);
  }
  switch (cardinality) {
    case Cardinality::kFull:
      return SerializableColumnIndex(SerializableFullIndex{});
    case Cardinality::kOptional:
      return SerializableColumnIndex(SerializableOptionalIndex{borrow_rows(buffers.row_ids), num_rows});
    case Cardinality::kMultivalued:
      break;
  }
  return SerializableColumnIndex(buffers.multivalued.finish(num_rows));
}

IoResult<void> write_u32(common::Write& out, uint32_t v) {
  // Lowest byte first on any host, as the reader's load_le32 expects: 258 becomes 2, 1, 0, 0.
  uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                      static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return out.write_all(bytes);
}

// Index, u64 values, index length: the frame every u64-based blob shares.
IoResult<void> write_u64_blob(const SerializableColumnIndex& index, std::span<const uint64_t> values,
                              common::Write& out) {
  // The index goes out first and its length last, so a reader takes the final 4 bytes and then
  // knows where the values begin.
  VORN_ASSIGN_OR_RETURN(uint32_t index_len, column_index::serialize_column_index(index, out));
  VORN_RETURN_IF_ERROR(column_values::serialize_u64_based_column_values(
      values, column_values::kColumnValuesCodecs, out));
  return write_u32(out, index_len);
}

IoError internal(const std::string& what) {
  return IoError(IoError::Kind::kOther, "Internal error: " + what);
}

// The value brought to the column's type, then mapped to its stored u64.
IoResult<uint64_t> to_stored_u64(NumericalType column_type, NumericalValue v) {
  using column_values::MonotonicallyMappableToU64;
  switch (column_type) {
    case NumericalType::kI64:
      if (v.type() == NumericalType::kI64) return MonotonicallyMappableToU64<int64_t>::to_u64(v.as_i64());
      if (v.type() == NumericalType::kU64) {
        // Casts between the integer types keep the number only if both types can hold it, so the
        // column type must suit every value in the log.
        return MonotonicallyMappableToU64<int64_t>::to_u64(static_cast<int64_t>(v.as_u64()));
      }
      break;
    case NumericalType::kU64:
      if (v.type() == NumericalType::kU64) return v.as_u64();
      if (v.type() == NumericalType::kI64) return static_cast<uint64_t>(v.as_i64());
      break;
    case NumericalType::kF64: {
      // Integers recorded in a floating-point column become doubles, so 3 is stored as 3.0; beyond
      // 2^53 in magnitude they may be rounded.
      double f = v.type() == NumericalType::kF64   ? v.as_f64()
                 : v.type() == NumericalType::kI64 ? static_cast<double>(v.as_i64())
                                                   : static_cast<double>(v.as_u64());
      return MonotonicallyMappableToU64<double>::to_u64(f);
    }
  }
  // A double reaches this point when the column type is kI64 or kU64: it is refused rather than
  // cut to an integer.
  return internal("a floating-point value in an integer column");
}

}  // namespace

void MultivaluedIndexBuilder::reset() {
  rows_with_values_.clear();
  start_offsets_.clear();
  total_ = 0;
  current_row_ = 0;
  current_row_listed_ = false;
}

// The closing total gives the last listed row its end. If rows 0 and 2 hold 2 and 1 values, the
// offsets become 0, 2, 3; with no values they are just 0. Call this once after a reset, since
// another call would append a further offset. The result borrows both lists and is valid until
// they change.
column_index::SerializableMultivalueIndex MultivaluedIndexBuilder::finish(uint32_t num_rows) {
  start_offsets_.push_back(total_);
  column_index::SerializableMultivalueIndex index;
  index.doc_ids_with_values = SerializableOptionalIndex{borrow_rows(rows_with_values_), num_rows};
  index.start_offsets = borrow_rows(start_offsets_);
  return index;
}

IoResult<void> serialize_numerical_column(Cardinality cardinality, uint32_t num_rows,
                                          NumericalType numerical_type,
                                          std::span<const uint8_t> log, SerializeBuffers& buffers,
                                          common::Write& out) {
  VORN_ASSIGN_OR_RETURN(
      SerializableColumnIndex index,
      replay(column_operation::NumericalOperationDecoder(log), cardinality, num_rows, buffers,
             buffers.values, [&](NumericalValue v) { return to_stored_u64(numerical_type, v); }));
  return write_u64_blob(index, buffers.values, out);
}

IoResult<void> serialize_bool_column(Cardinality cardinality, uint32_t num_rows,
                                     std::span<const uint8_t> log, SerializeBuffers& buffers,
                                     common::Write& out) {
  VORN_ASSIGN_OR_RETURN(
      SerializableColumnIndex index,
      replay(column_operation::BoolOperationDecoder(log), cardinality, num_rows, buffers,
             buffers.values, [](bool v) -> IoResult<uint64_t> { return v ? 1 : 0; }));
  return write_u64_blob(index, buffers.values, out);
}

IoResult<void> serialize_ip_addr_column(Cardinality cardinality, uint32_t num_rows,
                                        std::span<const uint8_t> log, SerializeBuffers& buffers,
                                        common::Write& out) {
  VORN_ASSIGN_OR_RETURN(
      SerializableColumnIndex index,
      replay(IpOperationDecoder(log), cardinality, num_rows, buffers, buffers.u128_values,
             [](const std::array<uint8_t, 16>& octets) -> IoResult<u128> {
               u128 v = 0;
               // The first octet ends up most significant, so comparing the numbers orders
               // addresses as comparing their bytes would. An address of zeros ending in 5 becomes
               // 5.
               for (uint8_t b : octets) v = (v << 8) | b;
               return v;
             }));
  VORN_ASSIGN_OR_RETURN(uint32_t index_len, column_index::serialize_column_index(index, out));
  VORN_RETURN_IF_ERROR(column_values::serialize_u128_based_column_values(
      SpanIterable<u128>(buffers.u128_values), out));
  return write_u32(out, index_len);
}

IoResult<void> serialize_bytes_or_str_column(Cardinality cardinality, uint32_t num_rows,
                                             bool sort_values_within_row,
                                             const stacker::SharedArenaHashMap& dictionary,
                                             const stacker::MemoryArena& arena,
                                             std::span<const uint8_t> log,
                                             SerializeBuffers& buffers, common::Write& out) {
  // The terms stay in the arena. Compact sort keys holding each entry's
  // address are sorted (byte_sort.h), then the (bytes, id) list is built
  // from the entries in sorted order, the entries a few ahead asked for early.
  using stacker::SharedArenaHashMap;
  auto entry_of = [&](const common::ByteSortKey& k) {
    return SharedArenaHashMap::entry_at(stacker::Addr::from_raw(k.index), arena);
  };
  std::vector<common::ByteSortKey, common::PopulatingAllocator<common::ByteSortKey>> keys;
  keys.reserve(dictionary.len());
  dictionary.for_each(arena, [&](const SharedArenaHashMap::Entry& e) {
    keys.push_back(common::byte_sort_key(0, e.key, SharedArenaHashMap::entry_addr(e).raw()));
  });
  common::sort_keys(keys, [&](const common::ByteSortKey& k) { return entry_of(k).key; });
  using Term = std::pair<std::span<const uint8_t>, uint32_t>;
  std::vector<Term, common::PopulatingAllocator<Term>> terms;
  terms.reserve(keys.size());
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < keys.size(); ++i) {
    // This is a hint to the processor and does not affect the result. The bound keeps the
    // look-ahead inside keys for the last 8 entries.
    if (i + kAhead < keys.size()) __builtin_prefetch(arena.ptr(stacker::Addr::from_raw(keys[i + kAhead].index)));
    const SharedArenaHashMap::Entry e = entry_of(keys[i]);
    terms.emplace_back(e.key, arena.read<uint32_t>(e.value_addr));
  }
  // Swapping with an empty vector releases the key storage, which clear would keep. The terms
  // point into the arena and do not need the keys any more.
  decltype(keys)().swap(keys);

  std::vector<uint32_t> remap(terms.size(), 0);
  common::CountingWriter counted = common::CountingWriter::borrowing(out);
  {
    sstable::VoidSSTableWriter table(counted);
    for (size_t k = 0; k < terms.size(); ++k) {
      if (terms[k].second >= remap.size()) return internal("term id outside the dictionary");
      // Maps a term's id to its place in sorted order. If b has id 0 and a has id 1, the sorted
      // list is a, b and remap becomes 1, 0, so the logged ids 0, 1, 0 turn into the ordinals 1,
      // 0, 1. The bound check above protects this write.
      remap[terms[k].second] = static_cast<uint32_t>(k);
      VORN_RETURN_IF_ERROR(table.insert(terms[k].first));
    }
    VORN_RETURN_IF_ERROR(std::move(table).finish());
  }
  // Read after finish, so that whatever the table writes at its end is counted too.
  const uint32_t dictionary_len = static_cast<uint32_t>(counted.bytes_written());

  VORN_ASSIGN_OR_RETURN(
      SerializableColumnIndex index,
      replay(column_operation::DictionaryOperationDecoder(log, remap), cardinality, num_rows,
             buffers, buffers.values, [](uint32_t ordinal) -> IoResult<uint64_t> { return ordinal; }));
  // Other cardinalities hold at most one value per row. Ordinals follow byte order, so sorting
  // them sorts the terms: values 2, 0, 1 with starts 0, 2, 3 become 0, 2, 1. Row sizes do not
  // change, so the index already built stays correct. It also matters that replay has appended the
  // final offset, which ends the last row.
  if (cardinality == Cardinality::kMultivalued && sort_values_within_row) {
    std::span<const uint32_t> starts = buffers.multivalued.start_offsets();
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
      std::sort(buffers.values.begin() + starts[k], buffers.values.begin() + starts[k + 1]);
    }
  }
  VORN_RETURN_IF_ERROR(write_u64_blob(index, buffers.values, out));
  // The blob now reads dictionary, index, values, index length, dictionary length. The reader
  // removes the last length first, and what follows the dictionary is again a complete u64 blob.
  return write_u32(out, dictionary_len);
}

}  // namespace fulmex::columnar::writer
