/*
 * Turns recorded values into one operation log per column and writes the columns out in sorted
 * order at the end. A record call goes through update_column, which finds the column's record in
 * the map of its category or in the cache last_, then logs the value with arena_; Str and Bytes
 * values first become ids from the column's own dictionary. The cached record may be newer than
 * its map entry, so code that walks or edits the maps must call flush_last_column first. A broken
 * contract is kept in contract_error_ and makes serialize fail before it writes.
 */
#include "fulmex/columnar/writer/columnar_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "fulmex/columnar/writer/columnar_serializer.h"
#include "fulmex/common/compiler.h"

namespace fulmex::columnar::writer {
namespace {

using common::IoError;
using stacker::ArenaHashMap;

constexpr size_t kColumnMapCapacity = 4;
constexpr size_t kDictionaryCapacity = 4;

// Views the text as bytes without a copy, so the result is valid only as long as the text behind
// `s`.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The debug form of a value: "I64(-3)", "U64(7)", "F64(1.0)".
std::string numerical_value_debug(NumericalValue v) {
  switch (v.type()) {
    case NumericalType::kI64: return fmt::format("I64({})", v.as_i64());
    case NumericalType::kU64: return fmt::format("U64({})", v.as_u64());
    case NumericalType::kF64: {
      std::string f = fmt::format("{}", v.as_f64());
      // A whole number may be printed without a point, so 1.0 would read F64(1); the suffix makes
      // it F64(1.0). Text such as 2.5 or 1e+30 already shows a float, and inf and nan are left as
      // they are.
      if (std::isfinite(v.as_f64()) && f.find_first_of(".e") == std::string::npos) f += ".0";
      return "F64(" + f + ")";
    }
  }
  return "?";
}

// Copies a record out of the map's own arena. Nothing here checks that `Record` is the type stored
// at `addr`: the caller must derive it from the column type.
template <typename Record>
Record read_record(const ArenaHashMap& map, stacker::Addr addr) {
  return map.arena().read<Record>(addr);
}

}  // namespace

// No dictionary exists yet: new_str_or_bytes_column adds one for each Str or Bytes column when
// that column is created.
ColumnarWriter::ColumnarWriter()
    : numerical_(ArenaHashMap::with_capacity(kColumnMapCapacity)),
      datetime_(ArenaHashMap::with_capacity(kColumnMapCapacity)),
      bool_(ArenaHashMap::with_capacity(kColumnMapCapacity)),
      ip_addr_(ArenaHashMap::with_capacity(kColumnMapCapacity)),
      bytes_(ArenaHashMap::with_capacity(kColumnMapCapacity)),
      str_(ArenaHashMap::with_capacity(kColumnMapCapacity)) {}

// Picks the cache slot by record type, not by category: Str and Bytes share `term`, while Bool,
// IpAddr and DateTime share `plain`. The slot alone does not tell whose record it holds;
// last_.category and last_.name do.
template <typename Record>
Record& ColumnarWriter::cached_record(LastColumn& last) {
  if constexpr (std::is_same_v<Record, NumericalColumnWriter>) {
    return last.numerical;
  } else if constexpr (std::is_same_v<Record, StrOrBytesColumnWriter>) {
    return last.term;
  } else {
    return last.plain;
  }
}

// The const_cast serves to reuse the overload above; the result is const again, so nothing is
// written through it.
template <typename Record>
const Record& ColumnarWriter::cached_record(const LastColumn& last) {
  return cached_record<Record>(const_cast<LastColumn&>(last));
}

// Returns null on a miss. Names are compared in full, so two long names that the map cuts to the
// same key miss here and meet in the map lookup instead.
template <typename Record>
const Record* ColumnarWriter::cached_column(ColumnTypeCategory category,
                                            std::string_view name) const {
  if (!last_.valid || last_.category != category || std::string_view(last_.name) != name) {
    return nullptr;
  }
  return &cached_record<Record>(last_);
}

ArenaHashMap& ColumnarWriter::map_of(ColumnTypeCategory category) {
  switch (category) {
    case ColumnTypeCategory::kNumerical: return numerical_;
    case ColumnTypeCategory::kBytes: return bytes_;
    case ColumnTypeCategory::kStr: return str_;
    case ColumnTypeCategory::kBool: return bool_;
    case ColumnTypeCategory::kIpAddr: return ip_addr_;
    case ColumnTypeCategory::kDateTime: return datetime_;
  }
  return numerical_;
}

// Copies the cached record over its map entry if it has changed. The cache stays valid, so the
// next value of that column can still use it; a caller that then edits the map entry directly must
// also clear last_.valid, as record_column_type does.
void ColumnarWriter::flush_last_column() {
  if (!last_.valid || !last_.dirty) return;
  last_.dirty = false;
  auto write_back = [&]<typename Record>(const Record& record) {
    // The old entry is ignored: the cached copy started from it and also holds the updates made
    // since, so replacing the entry loses nothing.
    map_of(last_.category).mutate_or_create<Record>(last_.name, [&](std::optional<Record>) {
      return record;
    });
  };
  switch (last_.category) {
    case ColumnTypeCategory::kNumerical: write_back(last_.numerical); return;
    case ColumnTypeCategory::kBytes:
    case ColumnTypeCategory::kStr: write_back(last_.term); return;
    case ColumnTypeCategory::kBool:
    case ColumnTypeCategory::kIpAddr:
    case ColumnTypeCategory::kDateTime: write_back(last_.plain); return;
  }
}

// Applies `update` to the record in the cache if the last value went to the same column, else
// through the map. `update` may append to a log, so it must not run twice for one value: the
// cached path returns before the map path starts.
template <typename Record, typename Create, typename Update>
void ColumnarWriter::update_column(ColumnTypeCategory category, std::string_view name,
                                   Create&& create, Update&& update) {
  ArenaHashMap& map = map_of(category);
  // A table due to grow grows on the next lookup: the slow path keeps that
  // lookup, so the table sizes (and mem_usage) never depend on the cache.
  if (map.len() * 2 < map.capacity()) {
    if (cached_column<Record>(category, name) != nullptr) {
      update(cached_record<Record>(last_));
      last_.dirty = true;
      return;
    }
  }
  // The write-back must come before the lookup because the lookup may reach the very column that
  // is cached, after a failed growth check or through a long name cut to the same key. Otherwise
  // `old` would lack the cached updates and they would be lost.
  flush_last_column();
  const Record updated = map.mutate_or_create<Record>(name, [&](std::optional<Record> old) {
    Record w = old ? *old : create();
    update(w);
    return w;
  });
  // Map and cache now hold the same record, hence dirty = false. The name is copied because the
  // caller's view may not outlive the call.
  cached_record<Record>(last_) = updated;
  last_.valid = true;
  last_.dirty = false;
  last_.category = category;
  last_.name.assign(name);
}

// Keeps the first error and ignores later ones. Nothing is thrown or returned, so recording can go
// on; serialize is where the error stops the work.
void ColumnarWriter::violate(std::string message) {
  if (!contract_error_) contract_error_ = IoError(IoError::Kind::kInvalidInput, std::move(message));
}

// The id is the vector's size before the push: the first Str or Bytes column gets 0 and the next
// gets 1, whichever of the two categories it is in. Records hold this index rather than a pointer
// because a growing vector moves its elements.
StrOrBytesColumnWriter ColumnarWriter::new_str_or_bytes_column(bool sort_values_within_row) {
  StrOrBytesColumnWriter w;
  w.dictionary_id = static_cast<uint32_t>(dictionaries_.size());
  w.sort_values_within_row = sort_values_within_row;
  dictionaries_.push_back(stacker::SharedArenaHashMap::with_capacity(kDictionaryCapacity));
  return w;
}

void ColumnarWriter::record_column_type(std::string_view name, ColumnType type,
                                        bool sort_values_within_row) {
  // The code below edits the maps without the cache. Pending updates are written first so that the
  // declaration builds on them, and the cache is dropped because its older copy could later
  // overwrite the declared type or flag.
  flush_last_column();
  last_.valid = false;
  const ColumnTypeCategory category = column_type_category(type);
  // Checked before a map is touched, so a refused sort flag creates no column.
  if (sort_values_within_row && category != ColumnTypeCategory::kBytes &&
      category != ColumnTypeCategory::kStr) {
    violate("sort_values_within_row is only allowed for Bytes and Str columns");
    return;
  }
  // For DateTime, Bool and IpAddr a declaration creates an empty column if there is none and
  // leaves an existing one, with its log, as it was.
  auto keep_or_new = [](std::optional<ColumnWriter> old) { return old.value_or(ColumnWriter{}); };
  switch (category) {
    case ColumnTypeCategory::kNumerical: {
      const NumericalType wanted = *column_numerical_type(type);
      bool refused = false;
      numerical_.mutate_or_create<NumericalColumnWriter>(
          name, [&](std::optional<NumericalColumnWriter> old) {
            NumericalColumnWriter w = old.value_or(NumericalColumnWriter{});
            // The callback has to return a record even on refusal, so the refusal leaves through a
            // flag. Returning `w` as it was keeps the column's values and type state.
            if (!w.compatible_numerical_types.is_type_accepted(wanted)) {
              refused = true;
              return w;
            }
            // Replaces what the earlier values implied; later values are checked against this type
            // by accept_value.
            w.compatible_numerical_types = CompatibleNumericalTypes::forced_to(wanted);
            return w;
          });
      if (refused) {
        violate(fmt::format("Column type {} is not accepted by the values already recorded",
                            numerical_type_name(wanted)));
      }
      return;
    }
    case ColumnTypeCategory::kDateTime:
      datetime_.mutate_or_create<ColumnWriter>(name, keep_or_new);
      return;
    case ColumnTypeCategory::kBool:
      bool_.mutate_or_create<ColumnWriter>(name, keep_or_new);
      return;
    case ColumnTypeCategory::kIpAddr:
      ip_addr_.mutate_or_create<ColumnWriter>(name, keep_or_new);
      return;
    case ColumnTypeCategory::kBytes:
    case ColumnTypeCategory::kStr: {
      ArenaHashMap& map = category == ColumnTypeCategory::kStr ? str_ : bytes_;
      map.mutate_or_create<StrOrBytesColumnWriter>(
          name, [&](std::optional<StrOrBytesColumnWriter> old) {
            // An existing column keeps its dictionary. A new one would be empty while the log
            // still holds ids given out by the old one.
            if (!old) return new_str_or_bytes_column(sort_values_within_row);
            old->sort_values_within_row = sort_values_within_row;
            return *old;
          });
      return;
    }
  }
}

void ColumnarWriter::record_numerical(uint32_t row, std::string_view name, NumericalValue value) {
  std::optional<NumericalType> refused_by;
  update_column<NumericalColumnWriter>(
      ColumnTypeCategory::kNumerical, name, [] { return NumericalColumnWriter{}; },
      [&](NumericalColumnWriter& w) {
        // The type state takes in the value as part of this check, which is how the column's final
        // type follows its values. A refused value returns before record_with, so neither its row
        // nor its value reaches the log.
        if (!w.compatible_numerical_types.accept_value(value)) {
          refused_by = w.compatible_numerical_types.forced_type;
          return;
        }
        w.column.record_with(
            row, [&](uint8_t* dst) { return direct::write_numerical_value(dst, value); }, arena_);
      });
  if (refused_by) {
    violate(fmt::format("Input type forbidden. This column has been forced to type {}, received {}",
                        numerical_type_name(*refused_by), numerical_value_debug(value)));
  }
}

// Shared path of the categories with neither a type state nor a dictionary: the value arrives
// encoded and is just logged.
void ColumnarWriter::record_plain(ColumnTypeCategory category, uint32_t row, std::string_view name,
                                  const EncodedOperation& value) {
  update_column<ColumnWriter>(
      category, name, [] { return ColumnWriter{}; },
      [&](ColumnWriter& w) { w.record(row, value, arena_); });
}

void ColumnarWriter::record_datetime(uint32_t row, std::string_view name, int64_t timestamp_nanos) {
  // serialize_column writes DateTime columns as I64, so the value must be encoded as I64 here.
  record_plain(ColumnTypeCategory::kDateTime, row, name, encode_numerical_value(NumericalValue::i64(timestamp_nanos)));
}

void ColumnarWriter::record_bool(uint32_t row, std::string_view name, bool value) {
  record_plain(ColumnTypeCategory::kBool, row, name, encode_bool_value(value));
}

void ColumnarWriter::record_ip_addr(uint32_t row, std::string_view name,
                                    const std::array<uint8_t, 16>& octets) {
  record_plain(ColumnTypeCategory::kIpAddr, row, name, encode_ip_value(octets));
}

void ColumnarWriter::record_term(ColumnTypeCategory category, uint32_t row, std::string_view name,
                                 std::span<const uint8_t> term) {
  update_column<StrOrBytesColumnWriter>(
      category, name, [&] { return new_str_or_bytes_column(false); },
      [&](StrOrBytesColumnWriter& w) {
        // The reference is taken here, not before update_column, because creating the column
        // pushes a dictionary and may move the existing ones.
        stacker::SharedArenaHashMap& dictionary = dictionaries_[w.dictionary_id];
        // A new term's id is the number of terms before it: arrival order.
        uint32_t id = dictionary.mutate_or_create<uint32_t>(
            term, arena_, [&](std::optional<uint32_t> known) {
              // len() does not yet count the term being added, so the terms x, y, x get the ids 0,
              // 1, 0.
              return known ? *known : static_cast<uint32_t>(dictionary.len());
            });
        w.column.record(row, encode_term_id_value(id), arena_);
      });
}

void ColumnarWriter::record_str(uint32_t row, std::string_view name, std::string_view text) {
  record_term(ColumnTypeCategory::kStr, row, name, as_bytes(text));
}

void ColumnarWriter::record_bytes(uint32_t row, std::string_view name,
                                  std::span<const uint8_t> bytes) {
  record_term(ColumnTypeCategory::kBytes, row, name, bytes);
}

// Not open to interprocedural analysis: g++ takes a function whose only
// effect is a prefetch for one without effects and drops its calls.
FULMEX_NO_IPA void ColumnarWriter::prefetch_bytes(std::string_view name, std::span<const uint8_t> bytes) const {
  const StrOrBytesColumnWriter* cached = cached_column<StrOrBytesColumnWriter>(ColumnTypeCategory::kBytes, name);
  // Declared outside the `if` so that `cached` can point to it until the end of the function. A
  // map entry behind the cache is good enough here, since updates leave dictionary_id unchanged.
  std::optional<StrOrBytesColumnWriter> stored;
  if (cached == nullptr) {
    stored = bytes_.get<StrOrBytesColumnWriter>(name);
    if (!stored) return;
    cached = &*stored;
  }
  if (cached->dictionary_id >= dictionaries_.size()) return;
  const stacker::SharedArenaHashMap& dictionary = dictionaries_[cached->dictionary_id];
  dictionary.prefetch(stacker::SharedArenaHashMap::hash_of(bytes));
}

// arena_ is counted once, although the dictionaries share it for their keys. The cached record and
// the serialization buffers are not included.
size_t ColumnarWriter::mem_usage() const {
  size_t total = arena_.mem_usage();
  for (const ArenaHashMap* map : {&numerical_, &datetime_, &bool_, &ip_addr_, &bytes_, &str_}) {
    total += map->mem_usage();
  }
  for (const stacker::SharedArenaHashMap& dictionary : dictionaries_) total += dictionary.mem_usage();
  return total;
}

// Being const, it cannot flush the cache, so it reads the map entry and then prefers the cached
// record if that is the column asked for. The map alone decides whether a column exists:
// update_column creates the entry before it fills the cache.
std::optional<ColumnarWriter::ColumnSnapshot> ColumnarWriter::inspect_column(std::string_view name,
                                                                            ColumnType type) const {
  auto snapshot = [&](const ColumnWriter& column, ColumnType shown, bool sort) {
    ColumnSnapshot s{shown, column.cardinality, {}, sort};
    column.read_log(arena_, s.operation_log);
    return s;
  };
  switch (column_type_category(type)) {
    case ColumnTypeCategory::kNumerical: {
      auto w = numerical_.get<NumericalColumnWriter>(name);
      if (!w) return std::nullopt;
      if (auto* c = cached_column<NumericalColumnWriter>(ColumnTypeCategory::kNumerical, name)) w = *c;
      // The type shown can differ from the one asked for: after U64 3 and I64 -4, a request for
      // U64 reports I64.
      return snapshot(w->column, numerical_column_type(w->compatible_numerical_types.to_numerical_type()),
                      false);
    }
    case ColumnTypeCategory::kBytes:
    case ColumnTypeCategory::kStr: {
      auto w = (type == ColumnType::kStr ? str_ : bytes_).get<StrOrBytesColumnWriter>(name);
      if (!w) return std::nullopt;
      if (auto* c = cached_column<StrOrBytesColumnWriter>(column_type_category(type), name)) w = *c;
      return snapshot(w->column, type, w->sort_values_within_row);
    }
    case ColumnTypeCategory::kBool:
    case ColumnTypeCategory::kIpAddr:
    case ColumnTypeCategory::kDateTime: {
      const ArenaHashMap& map = type == ColumnType::kBool     ? bool_
                                : type == ColumnType::kIpAddr ? ip_addr_
                                                              : datetime_;
      auto w = map.get<ColumnWriter>(name);
      if (!w) return std::nullopt;
      if (auto* c = cached_column<ColumnWriter>(column_type_category(type), name)) w = *c;
      return snapshot(*w, type, false);
    }
  }
  return std::nullopt;
}

// Reads map entries and not the cache, so flush_last_column must run first, or the type of a
// numerical column could be out of date.
std::vector<ColumnarWriter::ColumnEntry> ColumnarWriter::collect_columns() const {
  std::vector<ColumnEntry> columns;
  numerical_.for_each([&](const ArenaHashMap::Entry& e) {
    auto w = read_record<NumericalColumnWriter>(numerical_, e.value_addr);
    columns.push_back({e.key, numerical_column_type(w.compatible_numerical_types.to_numerical_type()),
                       e.value_addr, &numerical_});
  });
  auto add_all = [&](const ArenaHashMap& map, ColumnType type) {
    map.for_each([&](const ArenaHashMap::Entry& e) {
      columns.push_back({e.key, type, e.value_addr, &map});
    });
  };
  add_all(bytes_, ColumnType::kBytes);
  add_all(str_, ColumnType::kStr);
  add_all(bool_, ColumnType::kBool);
  add_all(ip_addr_, ColumnType::kIpAddr);
  add_all(datetime_, ColumnType::kDateTime);
  // Names compare as unsigned bytes, so 0x80 sorts after 0x7f. The type breaks the tie when one
  // name is used in several categories; a category has one entry per name, so no two entries
  // compare equal.
  std::sort(columns.begin(), columns.end(), [](const ColumnEntry& a, const ColumnEntry& b) {
    if (!std::ranges::equal(a.name, b.name)) {
      return std::ranges::lexicographical_compare(a.name, b.name);
    }
    return a.type < b.type;
  });
  return columns;
}

common::IoResult<void> ColumnarWriter::serialize_column(const ColumnEntry& column,
                                                        uint32_t num_rows, common::Write& out) {
  // One buffer serves the columns in turn: clearing drops the previous column's log but keeps its
  // memory.
  log_buffer_.clear();
  switch (column.type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64: {
      // The log can mix numerical types, while column.type is the single type collect_columns
      // settled on. final_cardinality needs num_rows because the log cannot show rows missing at
      // the end: values in rows 0 to 2 look full until the segment turns out to have 5 rows.
      auto w = read_record<NumericalColumnWriter>(*column.map, column.record);
      w.column.read_log(arena_, log_buffer_);
      return serialize_numerical_column(w.column.final_cardinality(num_rows), num_rows,
                                        *column_numerical_type(column.type), log_buffer_,
                                        buffers_, out);
    }
    case ColumnType::kDateTime: {
      auto w = read_record<ColumnWriter>(*column.map, column.record);
      w.read_log(arena_, log_buffer_);
      return serialize_numerical_column(w.final_cardinality(num_rows), num_rows, NumericalType::kI64,
                                        log_buffer_, buffers_, out);
    }
    case ColumnType::kBytes:
    case ColumnType::kStr: {
      auto w = read_record<StrOrBytesColumnWriter>(*column.map, column.record);
      w.column.read_log(arena_, log_buffer_);
      // The log holds ids in arrival order, so the dictionary goes along with arena_, where its
      // keys are stored.
      return serialize_bytes_or_str_column(w.column.final_cardinality(num_rows), num_rows,
                                           w.sort_values_within_row,
                                           dictionaries_[w.dictionary_id], arena_, log_buffer_,
                                           buffers_, out);
    }
    case ColumnType::kBool: {
      auto w = read_record<ColumnWriter>(*column.map, column.record);
      w.read_log(arena_, log_buffer_);
      return serialize_bool_column(w.final_cardinality(num_rows), num_rows, log_buffer_, buffers_, out);
    }
    case ColumnType::kIpAddr: {
      auto w = read_record<ColumnWriter>(*column.map, column.record);
      w.read_log(arena_, log_buffer_);
      return serialize_ip_addr_column(w.final_cardinality(num_rows), num_rows, log_buffer_, buffers_,
                                      out);
    }
  }
  return {};
}

common::IoResult<void> ColumnarWriter::serialize(uint32_t num_rows, common::Write& out) {
  // Comes before the serializer is made, so a broken contract leaves `out` untouched.
  if (contract_error_) return *contract_error_;
  // The steps below read the maps, so the newest state of the last column has to be written back
  // first.
  flush_last_column();
  ColumnarSerializer serializer(out);
  for (const ColumnEntry& column : collect_columns()) {
    // The directory key separates name and type by 0x00, so such a name
    // would make keys ambiguous: the column is left out.
    if (std::ranges::find(column.name, uint8_t{0}) != column.name.end()) continue;
    // Columns are written one after another: each is finalized before the next starts, and
    // serializer.finalize comes last. An error returns at once and leaves what was already written
    // in `out`.
    ColumnSerializer column_out = serializer.start_serialize_column(column.name, column.type);
    VORN_RETURN_IF_ERROR(serialize_column(column, num_rows, column_out));
    VORN_RETURN_IF_ERROR(column_out.finalize());
  }
  return serializer.finalize(num_rows);
}

}  // namespace fulmex::columnar::writer
