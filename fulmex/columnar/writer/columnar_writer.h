// `ColumnarWriter`: collects the fast-field values of one segment being
// built, column by column, and writes them as one columnar file at the end.
//
// Values are recorded by row (the document id), in non-decreasing row
// order; a row may give a column several values. Columns are keyed by name
// within a category (numerical, DateTime, Bool, IpAddr, Bytes, Str), so one
// name may carry a column of each category. Every per-value byte lives in
// arenas: an operation log per column, a dictionary per Str/Bytes column.
//
// One writer belongs to one thread. Not copyable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fulmex/columnar/numerical_value.h"
#include "fulmex/columnar/writer/column_serializers.h"
#include "fulmex/columnar/writer/column_type.h"
#include "fulmex/columnar/writer/column_writers.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/stacker/arena_hashmap.h"
#include "fulmex/stacker/memory_arena.h"
#include "fulmex/stacker/shared_arena_hashmap.h"

namespace fulmex::columnar::writer {

class ColumnarWriter {
 public:
  ColumnarWriter();
  ColumnarWriter(const ColumnarWriter&) = delete;
  ColumnarWriter& operator=(const ColumnarWriter&) = delete;
  ColumnarWriter(ColumnarWriter&&) noexcept = default;
  ColumnarWriter& operator=(ColumnarWriter&&) noexcept = default;

  // Declares a column before any of its values. A numerical type forces the
  // column to it; `sort_values_within_row` (Bytes and Str only) sorts each
  // row's values by term at serialization. Declaring an existing Str/Bytes
  // column again only changes its flag.
  void record_column_type(std::string_view name, ColumnType type, bool sort_values_within_row);
  void record_numerical(uint32_t row, std::string_view name, NumericalValue value);
  // Nanoseconds since the epoch, stored as an I64 value of a DateTime column.
  void record_datetime(uint32_t row, std::string_view name, int64_t timestamp_nanos);
  void record_bool(uint32_t row, std::string_view name, bool value);
  // `octets`: the IPv6 address in network order (IPv4 mapped by the caller).
  void record_ip_addr(uint32_t row, std::string_view name, const std::array<uint8_t, 16>& octets);
  // Text and byte strings are cut to their first 65,535 bytes.
  void record_str(uint32_t row, std::string_view name, std::string_view text);
  void record_bytes(uint32_t row, std::string_view name, std::span<const uint8_t> bytes);
  // A hint before `record_bytes(row, name, bytes)`: asks the processor for
  // the dictionary slot that call will probe, a miss for every new value.
  // Changes nothing; a column not yet created is skipped.
  void prefetch_bytes(std::string_view name, std::span<const uint8_t> bytes) const;

  // Bytes held: 1 MiB per page of every arena plus 8 bytes per table slot
  // of every column map and dictionary.
  size_t mem_usage() const;

  // What the writer holds for one column, for tests and diagnostics.
  struct ColumnSnapshot {
    ColumnType type;  // numerical columns: the type they would be written as now
    Cardinality cardinality;  // as recorded, before the last-row rule of serialize
    std::vector<uint8_t> operation_log;
    bool sort_values_within_row = false;
  };
  // The column `name` of the category of `type` (any numerical type finds
  // the numerical column), or nothing when there is none.
  std::optional<ColumnSnapshot> inspect_column(std::string_view name, ColumnType type) const;

  // The first broken calling contract (a sort flag on a type other than
  // Bytes/Str, a refused numerical declaration, a value of another type in
  // a forced column), if any. Such a call changes nothing, and serialize
  // then fails with this error: the segment must not go on.
  const std::optional<common::IoError>& contract_error() const { return contract_error_; }

  // Writes the columnar file of `num_rows` rows to `out` (columns in
  // name-then-type order; names holding 0x00 are left out). Fails with the
  // contract error, if any, or the first error of `out`. Call once.
  common::IoResult<void> serialize(uint32_t num_rows, common::Write& out);

 private:
  struct ColumnEntry {
    std::span<const uint8_t> name;  // points into a column map's arena
    ColumnType type;
    stacker::Addr record;  // the record's address in that arena
    const stacker::ArenaHashMap* map;
  };

  // The record of the column that took the last value. While values keep
  // coming to that column they update this copy, not the map entry (no
  // lookup per value); the copy goes back to the map before any other
  // column, declaration, inspection or serialization uses the maps.
  struct LastColumn {
    bool valid = false;
    bool dirty = false;  // newer than the map entry
    ColumnTypeCategory category = ColumnTypeCategory::kNumerical;
    std::string name;
    NumericalColumnWriter numerical;
    ColumnWriter plain;
    StrOrBytesColumnWriter term;
  };
  template <typename Record>
  static Record& cached_record(LastColumn& last);
  template <typename Record>
  static const Record& cached_record(const LastColumn& last);
  // Finds or creates (`create()`) the column and applies `update(record&)`.
  template <typename Record, typename Create, typename Update>
  void update_column(ColumnTypeCategory category, std::string_view name, Create&& create,
                     Update&& update);
  // The cached record when it is the column `name` of `category`.
  template <typename Record>
  const Record* cached_column(ColumnTypeCategory category, std::string_view name) const;
  void flush_last_column();
  stacker::ArenaHashMap& map_of(ColumnTypeCategory category);

  void violate(std::string message);
  StrOrBytesColumnWriter new_str_or_bytes_column(bool sort_values_within_row);
  void record_plain(ColumnTypeCategory category, uint32_t row, std::string_view name,
                    const EncodedOperation& value);
  void record_term(ColumnTypeCategory category, uint32_t row, std::string_view name,
                   std::span<const uint8_t> term);
  std::vector<ColumnEntry> collect_columns() const;
  common::IoResult<void> serialize_column(const ColumnEntry& column, uint32_t num_rows,
                                          common::Write& out);

  stacker::ArenaHashMap numerical_;
  stacker::ArenaHashMap datetime_;
  stacker::ArenaHashMap bool_;
  stacker::ArenaHashMap ip_addr_;
  stacker::ArenaHashMap bytes_;
  stacker::ArenaHashMap str_;
  stacker::MemoryArena arena_;  // operation logs and dictionary keys
  std::vector<stacker::SharedArenaHashMap> dictionaries_;
  SerializeBuffers buffers_;
  std::vector<uint8_t> log_buffer_;
  std::optional<common::IoError> contract_error_;
  LastColumn last_;
};

}  // namespace fulmex::columnar::writer
