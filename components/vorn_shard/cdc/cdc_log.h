// One line of a shard's change log: the database's CDC writer stores every
// row change as a JSON record, one per line, in numbered objects in S3.
//
// Line format (keys in any order; other keys are skipped, a known key twice
// is an error; the positional form, an array of the values in the order
// below, is read as well and must give every value):
//   CDCEvent  {"id": i64, "database": str, "table": str, "type": str,
//              "data": [row, ...] | null | absent, "_zedo": ZedoExt}
//   ZedoExt   {"commitTs": u64 | null | absent, "rowkey": base64 | null | absent}
//   row       {"column": str | null, ...}, a repeated column keeps the later value
// Only JSON white space may follow the record.
//
// Every error about one record reads "{msg}={line} from {file}:{line_number}"
// (`error_msg`); the line is shown under the process's log redaction setting
// (line_redaction.h), since it holds table contents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vorn_shard/utils/handle.h"
#include "vorn_shard/writer/fulmex_doc.h"

namespace vorn::shard::cdc {

using writer::OperationType;

struct ZedoExt {
  std::optional<std::uint64_t> commit_ts;
  std::optional<utils::handle::Handle> rowkey;
  bool operator==(const ZedoExt&) const = default;
};

// One column of a row as the record gives it; a JSON null is nullopt.
struct RowColumn {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const RowColumn&) const = default;
};

// A row's columns in the record's order. A column given twice keeps its
// later value: `set` appends and `find` looks from the back. A row costs one
// allocation for its columns (plus any value too long to sit inline), where
// a map cost one per column and a hash of every name, and a row of many
// columns is still read in linear time.
class Row {
 public:
  void set(std::string name, std::optional<std::string> value) {
    if (columns_.capacity() == 0) columns_.reserve(kColumnsReserved);
    columns_.push_back(RowColumn{std::move(name), std::move(value)});
  }
  // The value the row holds for `name` (its later entry); nullptr when none.
  const std::optional<std::string>* find(std::string_view name) const {
    for (auto it = columns_.rbegin(); it != columns_.rend(); ++it) {
      if (it->name == name) return &it->value;
    }
    return nullptr;
  }
  // Equal when given the same columns in the same order.
  bool operator==(const Row&) const = default;

 private:
  // Most tables a shard indexes have a handful of columns.
  static constexpr std::size_t kColumnsReserved = 4;
  std::vector<RowColumn> columns_;
};

struct CDCEvent {
  std::int64_t id = 0;
  std::string database;
  std::string table;
  std::string type;
  std::optional<std::vector<Row>> data;
  ZedoExt zedo;
  // Every field equal: what two readers of one line must agree on.
  bool operator==(const CDCEvent&) const = default;
};

enum class Validation { kValid, kSkip };

// What the caller knows of a line's bytes. A line cut from a text already
// checked as UTF-8 as a whole (a change-log object is, when fetched) need
// not be checked again character by character: its strings are then
// scanned for quotes, backslashes and control bytes only.
enum class LineBytes { kUnchecked, kValidUtf8 };

// A parsed line with where it came from; the row event the fragment writer
// turns into a document. Immutable once parsed, except that a reader that
// builds the document ahead hands it over with the record and drops the
// rows it was built from.
class CDCLog final : public writer::RowDataAccess {
 public:
  // Parses `line`. On failure the error reads "Failed to parse CDC
  // json={line} from {file_name}:{line_number}" over the JSON reader's own
  // complaint. Counts the record under its `type` text only once it parsed.
  static base::Result<CDCLog> parse(std::string line, std::string file_name,
                                    std::uint64_t line_number);
  // The same parse without counting the record: for a reader that decodes
  // lines ahead of handling them and counts each one (`count_event`) only
  // when it is handled, so that lines behind a failing one count nothing.
  static base::Result<CDCLog> decode(std::string line, std::string file_name,
                                     std::uint64_t line_number);
  // The same, with the object's name shared by all of its records rather
  // than copied into each.
  static base::Result<CDCLog> decode(std::string line, std::shared_ptr<const std::string> file_name,
                                     std::uint64_t line_number);
  // The same parse over a line it does not copy: the record refers to the
  // caller's text, which must outlive it until `keep_line` or `forget_line`
  // is called. For a reader that builds the document where it decodes: a
  // record whose document is built needs its line no more, and the copy
  // was the decode's largest.
  // `bytes` as the common shape's reader takes it (cdc_log_fast.h): a line
  // of an object whose text was checked as UTF-8 as a whole need not be
  // checked again.
  static base::Result<CDCLog> decode_borrowed(std::string_view line, std::shared_ptr<const std::string> file_name,
                                              std::uint64_t line_number,
                                              LineBytes bytes = LineBytes::kUnchecked);
  // Copies a borrowed line into the record, which then stands alone.
  void keep_line() {
    if (borrowed_) line_.assign(*borrowed_);
    borrowed_.reset();
  }
  // Drops a borrowed line: the record's own errors then show an empty line.
  // Only for a record whose document is built, since nothing reads its line
  // or its rows afterwards.
  void forget_line() { borrowed_.reset(); }
  // Counts the record under its `type` text, as `parse` does.
  void count_event() const;

  // kSkip for an unknown operation text; the error "CDC {op} event invalid:
  // data_rows={n}" (common form) unless `data` holds exactly one row.
  base::Result<Validation> validate() const;

  // "{msg}={line} from {file_name}:{line_number}".
  std::string error_msg(std::string_view msg) const;
  // The same text as an input error.
  base::Error error(std::string_view msg) const;

  // "INSERT", "UPDATE", "DELETE" exactly; else "Invalid op type {type}".
  base::Result<OperationType> get_dml_type() const override;
  // The column's text in the first row; null reads as "".
  base::Result<std::string_view> get_index_column_value(const vorn::ColumnInfo& column) const override;
  // The column's text in the first row; null is an error.
  base::Result<std::string_view> get_pk_column_value(const vorn::ColumnInfo& column) const override;

  const CDCEvent& event() const { return event_; }
  std::string_view line() const { return borrowed_ ? *borrowed_ : std::string_view(line_); }
  const std::string& file_name() const { return *file_name_; }
  std::uint64_t line_number() const { return line_number_; }
  const std::optional<utils::handle::Handle>& handle() const { return event_.zedo.rowkey; }
  const std::optional<std::uint64_t>& version() const { return event_.zedo.commit_ts; }

  // The record's document, built ahead (where the line was decoded) with
  // the fields the fragment writer uses, so that the writer takes it
  // instead of building it; nullopt when none was built or once taken.
  void set_document(base::Result<writer::FulmexDoc> document) { document_.emplace(std::move(document)); }
  std::optional<base::Result<writer::FulmexDoc>> take_document() {
    std::optional<base::Result<writer::FulmexDoc>> out = std::move(document_);
    document_.reset();
    return out;
  }
  // Frees the rows once the document is built from them (set_document):
  // nothing reads them afterwards, and a record waiting for the fragment
  // writer then holds little more than its line and its document. The
  // record's own accessors on rows (get_*_value) fail afterwards.
  void drop_rows() { event_.data.reset(); }

 private:
  CDCLog(CDCEvent event, std::string line, std::shared_ptr<const std::string> file_name, std::uint64_t line_number)
      : event_(std::move(event)),
        line_(std::move(line)),
        file_name_(std::move(file_name)),
        line_number_(line_number) {}

  // The first row's entry for `name`: nullptr when absent; an error when
  // there is no row.
  base::Result<const std::optional<std::string>*> first_row_value(std::string_view name) const;

  CDCEvent event_;
  std::string line_;
  std::optional<std::string_view> borrowed_;  // the caller's text, in place of line_ (decode_borrowed)
  std::shared_ptr<const std::string> file_name_;  // never null
  std::uint64_t line_number_;
  std::optional<base::Result<writer::FulmexDoc>> document_;
};

// Reads one CDCEvent from a whole line without counting it or keeping the
// line: the parse `CDCLog::parse` does, for benchmarks and fuzzing. The
// common record shape takes a reader of its own (cdc_log_fast.h); every
// other line, and so every error, is the strict reader's.
base::Result<CDCEvent> parse_cdc_event(std::string_view line);
// The strict reader alone, which the common shape's reader must agree with.
base::Result<CDCEvent> parse_cdc_event_strict(std::string_view line);

}  // namespace vorn::shard::cdc
