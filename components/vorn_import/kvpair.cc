/*
 * Decodes one stored record in two passes that share a single `RawDoc`. The first walks the index
 * columns and takes their texts from the row value, leaving an empty text where the row has none.
 * The second, run only with a primary-key index, walks the key's datums and fills those gaps, so
 * it has to come after the first. Both passes end in `datum_text`, which gives row values and key
 * datums the same type adjustment and text form. The first failure returns an error in place of
 * the partly filled document.
 */
#include "vorn_import/kvpair.h"

#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log_wrappers/value.h"
#include "zedo_query_datatype/datum.h"
#include "zedo_query_datatype/row_v2.h"

namespace vorn::importing {
namespace {

namespace zq = zedo_query_datatype;
using zedopb::protos::schema::ColumnInfo;

// A record key is 1 prefix byte, 8 table id bytes and 2 separator bytes, so the primary-key datums
// start at offset 11.
constexpr size_t kTableIdLen = 8;
constexpr std::string_view kRecordPrefix = "t";
constexpr std::string_view kRecordSep = "_r";

// A view, not a copy: it is valid only while the string behind `s` lives unchanged.
zq::Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

base::Error codec_error(const zq::Error& e) { return e.to_base_error(); }

// One datum adjusted to `col` and shown as the indexed text.
zq::Result<std::string> datum_text(zq::EvalContext& ctx, zq::Bytes& cursor, const ColumnInfo& col) {
  // Reading moves `cursor` past the datum, which is how `apply_key` steps from one key column to
  // the next.
  VORN_ASSIGN_OR_RETURN(zq::Datum datum, zq::DatumDecoder::read_datum(cursor));
  VORN_ASSIGN_OR_RETURN(zq::Datum adjusted, zq::unflatten(ctx, std::move(datum), col));
  return adjusted.to_string();
}

// The text of index column `col` in `row`; nullopt when the row has no value.
zq::Result<std::optional<std::string>> column_text(zq::EvalContext& ctx, const zq::RowSlice& row, std::string_view value,
                                    const ColumnInfo& col, std::vector<uint8_t>& scratch) {
  // The search covers non-null ids only, so a null column and an absent one both come back as not
  // found.
  VORN_ASSIGN_OR_RETURN(auto found, row.search_in_non_null_ids(col.column_id.value_or(0)));
  if (!found) return std::optional<std::string>();
  const auto [start, end] = *found;
  const zq::Bytes values = row.values();
  // The offsets come from the record's own bytes, and `subspan` has undefined behaviour outside
  // its range, so they are checked first. A start of 3 with an end of 1 stops here.
  if (end < start || end > values.size()) {
    return zq::Error::corruption(log_wrappers::to_string(log_wrappers::Value(value)));
  }
  // `scratch` is shared by all columns of a row to reuse its allocation; without the clear, the
  // previous column's datum would be decoded again.
  scratch.clear();
  scratch.reserve(end - start + 1);
  VORN_RETURN_IF_ERROR(zq::write_v2_value_as_datum(scratch, values.subspan(start, end - start), col));
  zq::Bytes cursor(scratch);
  VORN_ASSIGN_OR_RETURN(std::string text, datum_text(ctx, cursor, col));
  return std::optional<std::string>(std::move(text));
}

// The pointer leads into the vector, so it must not be used after an insertion. The search is
// linear and the first match wins.
std::optional<std::pair<int64_t, std::string>*> find_column(std::vector<std::pair<int64_t, std::string>>& values,
                                                            int64_t id) {
  for (auto& v : values) {
    if (v.first == id) return &v;
  }
  return std::nullopt;
}

// Reads the primary-key datums of a record key into the row's texts.
base::Status apply_key(zq::EvalContext& ctx, std::string_view key, const zedopb::protos::schema::IndexInfo& pk,
                       shard::writer::RawDoc& doc) {
  const zq::Bytes whole = as_bytes(key);
  if (key.empty()) return codec_error(zq::Error::eof());
  if (key.substr(0, 1) != kRecordPrefix) {
    return codec_error(zq::Error::data_type(fmt::format("record or index key expected, but got {}",
                                                        log_wrappers::Value(key))));
  }
  // At least 11 bytes are needed for the separator's `substr` and the later `subspan` to stay in
  // range; "t1234" has 5 and ends here.
  if (key.size() < 1 + kTableIdLen + kRecordSep.size()) return codec_error(zq::Error::eof());
  const std::string_view sep = key.substr(1 + kTableIdLen, kRecordSep.size());
  if (sep != kRecordSep) {
    return codec_error(zq::Error::data_type(fmt::format("expected key sep type {}, but got key {}",
                                                        log_wrappers::Value(kRecordSep),
                                                        log_wrappers::Value(key))));
  }
  zq::Bytes handle = whole.subspan(1 + kTableIdLen + kRecordSep.size());
  for (const ColumnInfo& col : pk.columns) {
    // Reached by a key of exactly 11 bytes, or by one that holds fewer datums than the index has
    // columns.
    if (handle.empty()) {
      return base::Error(base::ErrorKind::kDataCorruption,
                         fmt::format("Key={} is too short", std::vector<unsigned>(whole.begin(), whole.end())));
    }
    zq::Result<std::string> text = datum_text(ctx, handle, col);
    if (!text.ok()) return codec_error(text.error());
    const int64_t id = col.column_id.value_or(0);
    // A value the row pass already added wins over the key's. The datum is decoded even then,
    // because the next column starts where it ends.
    if (!find_column(doc.pk_column_values, id)) doc.pk_column_values.emplace_back(id, *text);
    // Empty text is the mark for "no value", so only such an entry takes the key's text.
    if (auto entry = find_column(doc.index_column_values, id); entry && (*entry)->second.empty()) {
      (*entry)->second = *text;
    }
  }
  return base::ok_status();
}

}  // namespace

base::Result<shard::writer::RawDoc> KVPair::to_doc(
    zq::EvalContext& ctx, uint64_t doc_version, const zedopb::protos::schema::IndexInfo& index_info,
    const std::optional<zedopb::protos::schema::IndexInfo>& pk_index_info) const {
  zq::Result<zq::RowSlice> row = zq::RowSlice::from_bytes(as_bytes(value));
  if (!row.ok()) return codec_error(row.error());
  shard::writer::RawDoc doc;
  doc.index_column_values.reserve(index_info.columns.size());
  std::vector<uint8_t> scratch;
  for (const ColumnInfo& col : index_info.columns) {
    zq::Result<std::optional<std::string>> text = column_text(ctx, *row, value, col, scratch);
    if (!text.ok()) return codec_error(text.error());
    const int64_t id = col.column_id.value_or(0);
    if (!*text) {
      // Null or not stored: no primary-key value either, so the key can give one.
      doc.index_column_values.emplace_back(id, std::string());
      continue;
    }
    // This must copy, and come first: the next line moves the text out.
    if (col.pk_handle.value_or(false)) doc.pk_column_values.emplace_back(id, **text);
    doc.index_column_values.emplace_back(id, std::move(**text));
  }
  if (pk_index_info) VORN_RETURN_IF_ERROR(apply_key(ctx, key, *pk_index_info, doc));
  doc.handle = key;
  doc.version = doc_version;
  doc.op_type = shard::writer::OperationType::kInsert;
  return doc;
}

}  // namespace vorn::importing
