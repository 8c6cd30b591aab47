// The import path's chain over one row: parse, look up every column, re-encode
// as a datum, decode, convert to the column type and take its text.
// Input: a column count byte (low 3 bits), then per column its type code,
// flag and decimal bytes, then the row bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zedo_query_datatype/datum.h"
#include "zedo_query_datatype/row_v2.h"

using namespace zedo_query_datatype;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t ncols = data[0] & 7;
  if (size < 1 + 3 * ncols) return 0;
  std::vector<zedopb::protos::schema::ColumnInfo> cols;
  for (size_t i = 0; i < ncols; ++i) {
    const uint8_t* c = data + 1 + 3 * i;
    cols.push_back({c[0], c[1], static_cast<int8_t>(c[2])});
  }
  Bytes row(data + 1 + 3 * ncols, size - 1 - 3 * ncols);
  auto slice = RowSlice::from_bytes(row);
  if (!slice.ok()) return 0;
  EvalContext ctx;
  for (size_t i = 0; i < slice->non_null_count(); ++i) {
    int64_t id = static_cast<int64_t>(slice->non_null_id(i));
    auto found = slice->search_in_non_null_ids(id);
    if (!found.ok() || !found->has_value()) continue;
    auto [start, end] = **found;
    if (start > end || end > slice->values().size()) continue;
    const auto& col = cols.empty() ? zedopb::protos::schema::ColumnInfo{} : cols[i % cols.size()];
    Bytes value = slice->values().subspan(start, end - start);
    std::vector<uint8_t> datum;
    datum.reserve(value.size() + 1);
    if (!write_v2_value_as_datum(datum, value, col).ok()) continue;
    Bytes cur(datum);
    auto d = DatumDecoder::read_datum(cur);
    if (!d.ok()) continue;
    auto u = unflatten(ctx, std::move(*d), col);
    if (!u.ok()) continue;
    (void)u->to_string();
    (void)u->display();
  }
  return 0;
}
