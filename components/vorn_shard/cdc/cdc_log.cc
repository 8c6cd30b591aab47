/*
 * Turns one line of JSON into a change record and answers questions about its operation and its
 * first row. Parsing tries the reader for the common shape first and falls back to the strict
 * reader, built from the two static record descriptions, which also supplies the errors. The
 * owning decodes go through the borrowing one and then take over the line. Callers validate a
 * record before reading columns; errors after parsing are built from the record's own line, file
 * name and line number.
 */
#include "vorn_shard/cdc/cdc_log.h"

#include <fmt/format.h>

#include "base/never_destroyed.h"
#include "json/record.h"
#include "json/value_readers.h"
#include "vorn_shard/cdc/cdc_log_fast.h"
#include "vorn_shard/cdc/line_redaction.h"
#include "vorn_shard/utils/metrics/metrics.h"

namespace vorn::shard::cdc {

using base::Error;
using base::ErrorKind;
using base::Result;
using utils::handle::Handle;

namespace {

// A row object: string or null values only; the later of two equal keys wins.
Result<Row> read_row(json::Reader& r) {
  VORN_RETURN_IF_ERROR(r.begin_object("a map"));
  Row row;
  while (true) {
    VORN_ASSIGN_OR_RETURN(auto key, r.next_key());
    if (!key) return row;
    std::string name(*key);  // the view dies with the next read
    // A null must still become an entry: lookups tell a column that is present but null from one
    // that is absent, and the two give different errors for a primary key.
    VORN_ASSIGN_OR_RETURN(json::ValueKind kind, r.peek_kind());
    std::optional<std::string> value;
    if (kind == json::ValueKind::kNull) {
      VORN_RETURN_IF_ERROR(r.read_null());
    } else if (kind == json::ValueKind::kString) {
      VORN_ASSIGN_OR_RETURN(value, r.read_string());
    } else {
      return r.invalid_type("a string or null");
    }
    row.set(std::move(name), std::move(value));
  }
}

const json::Record<ZedoExt>& zedo_record() {
  // Built on the first call and then shared by every parse; being never destroyed, it stays usable
  // while other statics are torn down.
  static const auto& record =
      base::never_destroyed(json::Record<ZedoExt>("ZedoExt")
          .optional("commitTs", &ZedoExt::commit_ts, json::as_int<std::uint64_t>)
          .field("rowkey", json::Presence::kOptional, [](json::Reader& r, ZedoExt& z) -> base::Status {
            VORN_ASSIGN_OR_RETURN(z.rowkey, Handle::deserialize(r));
            return {};
          }));
  return record;
}

const json::Record<CDCEvent>& event_record() {
  // "_zedo" must be present though both of its members are optional, so an empty object satisfies
  // it; "data" may be left out here and is judged later by `validate`.
  static const auto& record = base::never_destroyed(json::Record<CDCEvent>("CDCEvent")
                                 .required("id", &CDCEvent::id, json::as_int<std::int64_t>)
                                 .required("database", &CDCEvent::database, json::as_string)
                                 .required("table", &CDCEvent::table, json::as_string)
                                 .required("type", &CDCEvent::type, json::as_string)
                                 .optional("data", &CDCEvent::data, json::as_list(&read_row))
                                 .required("_zedo", &CDCEvent::zedo, zedo_record()));
  return record;
}

}  // namespace

Result<CDCEvent> parse_cdc_event_strict(std::string_view line) {
  return json::parse_document(line, event_record());
}

Result<CDCEvent> parse_cdc_event(std::string_view line) {
  if (std::optional<CDCEvent> common = decode_common_cdc_event(line)) return std::move(*common);
  return parse_cdc_event_strict(line);
}

Result<CDCLog> CDCLog::decode(std::string line, std::string file_name, std::uint64_t line_number) {
  return decode(std::move(line), std::make_shared<const std::string>(std::move(file_name)), line_number);
}

Result<CDCLog> CDCLog::decode(std::string line, std::shared_ptr<const std::string> file_name,
                              std::uint64_t line_number) {
  Result<CDCLog> log = decode_borrowed(line, std::move(file_name), line_number);
  if (log.ok()) {
    // The event owns its strings, so the line can move now. The view must go in the same step:
    // `line()` prefers it, and it points into the parameter, which dies on return.
    log->line_ = std::move(line);
    log->borrowed_.reset();
  }
  return log;
}

Result<CDCLog> CDCLog::decode_borrowed(std::string_view line, std::shared_ptr<const std::string> file_name,
                                      std::uint64_t line_number, LineBytes bytes) {
  // Parsed into the record where it stays: each move of a record on the
  // way would copy every short string it holds.
  Result<CDCLog> out(CDCLog(CDCEvent(), std::string(), std::move(file_name), line_number));
  CDCLog& log = *out;
  // A decline can leave the event half filled, as when a repeated "id" is noticed after the first
  // was stored; the strict result therefore replaces the whole event below.
  if (!decode_common_cdc_event_into(line, log.event_, bytes)) {
    Result<CDCEvent> strict = parse_cdc_event_strict(line);
    if (!strict.ok()) {
      // The name is read through the record because the parameter was moved into it above.
      return std::move(strict).error().context(fmt::format("Failed to parse CDC json={} from {}:{}",
                                                           redacted_line(line), *log.file_name_, line_number));
    }
    log.event_ = std::move(*strict);
  }
  log.borrowed_ = line;
  return out;
}

Result<CDCLog> CDCLog::parse(std::string line, std::string file_name, std::uint64_t line_number) {
  auto log = decode(std::move(line), std::move(file_name), line_number);
  if (log.ok()) log->count_event();
  return log;
}

void CDCLog::count_event() const { utils::metrics::cdc_event_count(event_.type).inc(); }

std::string CDCLog::error_msg(std::string_view msg) const {
  return fmt::format("{}={} from {}:{}", msg, redacted_line(line()), *file_name_, line_number_);
}

Error CDCLog::error(std::string_view msg) const {
  return Error(ErrorKind::kInvalidInput, error_msg(msg));
}

Result<OperationType> CDCLog::get_dml_type() const {
  const std::string& t = event_.type;
  if (t == "INSERT") return OperationType::kInsert;
  if (t == "UPDATE") return OperationType::kUpdate;
  if (t == "DELETE") return OperationType::kDelete;
  return error(fmt::format("Invalid op type {}", t));
}

Result<Validation> CDCLog::validate() const {
  auto op = get_dml_type();
  // An unknown operation is a skip and not an error, and it is tested before the rows, so such a
  // record passes whatever its data holds.
  if (!op.ok()) return Validation::kSkip;
  // Null, absent and empty data all count as 0 rows; an UPDATE with two rows fails with
  // data_rows=2.
  const std::size_t rows = event_.data ? event_.data->size() : 0;
  if (rows == 1) return Validation::kValid;
  return error(fmt::format("CDC {} event invalid: data_rows={}", writer::operation_type_name(*op), rows));
}

// Three outcomes to keep apart: an error without a row, nullptr without the column, and a pointer
// to nullopt for a null. The pointer leads into the event's rows, so it is dead after `drop_rows`.
Result<const std::optional<std::string>*> CDCLog::first_row_value(std::string_view name) const {
  // An empty list has no first row either; validation lets no such record
  // through, so the message only has to be clear.
  if (!event_.data || event_.data->empty()) return error("Failed to get data");
  return event_.data->front().find(name);
}

Result<std::string_view> CDCLog::get_index_column_value(const vorn::ColumnInfo& column) const {
  VORN_ASSIGN_OR_RETURN(const std::optional<std::string>* v, first_row_value(column.column_name()));
  if (v == nullptr) return error(fmt::format("Index column '{}' is not found", column.column_name()));
  // A null and an empty string look the same to the caller from here on. The view returned for a
  // value borrows from the row.
  if (!v->has_value()) return std::string_view();
  return std::string_view(**v);
}

Result<std::string_view> CDCLog::get_pk_column_value(const vorn::ColumnInfo& column) const {
  VORN_ASSIGN_OR_RETURN(const std::optional<std::string>* v, first_row_value(column.column_name()));
  if (v == nullptr) return error(fmt::format("PK column '{}' is not found", column.column_name()));
  // Only null is refused: a key column holding "" comes back as an empty view, while the same null
  // in an index column would have read as "".
  if (!v->has_value()) return error(fmt::format("PK column '{}' is null", column.column_name()));
  return std::string_view(**v);
}

}  // namespace vorn::shard::cdc
