// The import path's per-column chain over 10-column rows (parse, look up,
// re-encode as a datum, decode, convert, text), and the plain float text.
// Aims: at least 700k rows/s per core for the chain, at most 50 ns per float text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zedo_query_datatype/datum.h"
#include "zedo_query_datatype/row_v2.h"
#include "zedo_query_datatype/test_support.h"
#include "zedo_query_datatype/values.h"

namespace {

using namespace zedo_query_datatype;
using namespace zedo_query_datatype::testing;
using ColumnInfo = zedopb::protos::schema::ColumnInfo;

// Column i here describes the value at index i of row_values, which encode_row stores under id i +
// 1. The three lists have to stay in step: a type moved here without its value makes the chain
// decode the wrong bytes.
std::vector<ColumnInfo> columns() {
  auto c = [](FieldTypeTp tp, uint32_t flag = 0, int32_t dec = 0) {
    return ColumnInfo{static_cast<int32_t>(tp), flag, dec};
  };
  return {c(FieldTypeTp::Tiny),          c(FieldTypeTp::Short),  c(FieldTypeTp::Long),
          c(FieldTypeTp::LongLong),      c(FieldTypeTp::Long, kUnsignedFlag),
          c(FieldTypeTp::VarChar),       c(FieldTypeTp::NewDecimal, 0, 2),
          c(FieldTypeTp::DateTime, 0, 6), c(FieldTypeTp::Json), c(FieldTypeTp::Float)};
}

// One row value per column, in column order (ids 1..10).
std::vector<ByteVec> row_values(std::mt19937_64& rng) {
  // Keeps the low n bytes of v, least significant first: le(0x0102, 2) gives 02 01. Higher bytes
  // are dropped, which lets one 64-bit random number serve every width.
  auto le = [](uint64_t v, size_t n) {
    ByteVec b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
  };
  std::vector<ByteVec> v;
  // The widths 1, 2, 4, 8 and 4 follow the five integer columns in the order columns() gives them.
  v.push_back(le(rng(), 1));
  v.push_back(le(rng(), 2));
  v.push_back(le(rng(), 4));
  v.push_back(le(rng(), 8));
  v.push_back(le(rng(), 4));
  std::string s(32, 'a');
  for (auto& ch : s) ch = static_cast<char>('a' + rng() % 26);
  v.push_back(from_text(s));
  // The integer part has at most ten digits and the fraction is drawn from 10 to 99, so it has two
  // digits and no leading zero. That matches the 2 decimals columns() sets for this column.
  ByteVec dec = encode_decimal(rng() % 2, std::to_string(rng() % 10'000'000'000ull),
                               std::to_string(10 + rng() % 90), 12, 2);
  v.push_back(dec);
  // Days stop at 28 so that the date exists in every month.
  v.push_back(le(pack_time(2000 + rng() % 30, 1 + rng() % 12, 1 + rng() % 28, rng() % 24, rng() % 60,
                           rng() % 60, rng() % 1'000'000),
                 8));
  JsonValue obj = json_container({"id", "name"}, {json_i64(static_cast<int64_t>(rng() % 100000)),
                                                  json_string("widget")}, true);
  ByteVec js = json_datum(obj);  // the row value is the datum without its flag
  v.emplace_back(js.begin() + 1, js.end());
  // Rounded to float precision first, then widened, because the payload below is the eight bytes
  // of a double.
  double f = static_cast<float>(static_cast<double>(rng() % 100000) / 7.0);
  uint64_t bits;
  std::memcpy(&bits, &f, 8);
  // The float datum payload: sign bit set for non-negative values.
  bits ^= 0x8000000000000000ull;
  ByteVec fb;
  // Most significant byte first, the reverse of le. For 1.0 the bits 3FF0000000000000 become
  // BFF0000000000000 and are stored as BF F0 followed by six zeros.
  for (int shift = 56; shift >= 0; shift -= 8) fb.push_back(static_cast<uint8_t>(bits >> shift));
  v.push_back(fb);
  return v;
}

// Lays out the header, then one id byte per value, then one two-byte end offset per value, then
// the values themselves. The count and the ids take one byte each, which limits a row to 255
// values, and the value bytes together must stay within 65535.
ByteVec encode_row(const std::vector<ByteVec>& values) {
  ByteVec row{0x80, 0x00, static_cast<uint8_t>(values.size()), 0, 0, 0};
  for (size_t i = 0; i < values.size(); ++i) row.push_back(static_cast<uint8_t>(i + 1));
  size_t end = 0;
  for (const auto& v : values) {
    // Offsets are running totals, so a value starts where the one before it ended: lengths 1, 2
    // and 4 give the ends 1, 3 and 7.
    end += v.size();
    row.push_back(static_cast<uint8_t>(end));
    row.push_back(static_cast<uint8_t>(end >> 8));
  }
  for (const auto& v : values) row.insert(row.end(), v.begin(), v.end());
  return row;
}

// The rows are encoded before the timed loop, so only the reading side is measured.
void BM_RowChain10Columns(benchmark::State& state) {
  std::mt19937_64 rng(36);
  std::vector<ByteVec> rows;
  for (int i = 0; i < 256; ++i) rows.push_back(encode_row(row_values(rng)));
  const auto cols = columns();
  EvalContext ctx;
  std::vector<uint8_t> datum;
  size_t text_bytes = 0;
  size_t r = 0;
  for (auto _ : state) {
    // The mask wraps the index because there are exactly 256 rows; another count would have to be
    // a power of two with the mask changed to match.
    const ByteVec& row = rows[r++ & 255];
    auto slice = RowSlice::from_bytes(Bytes(row));
    if (!slice.ok()) state.SkipWithError("row refused");
    for (size_t c = 0; c < cols.size(); ++c) {
      auto found = slice->search_in_non_null_ids(static_cast<int64_t>(c + 1));
      // Unwraps the result and then the optional inside it. Both hold a value because encode_row
      // wrote every id from 1 to 10.
      auto [start, end] = **found;
      // One buffer serves all columns, so it must be emptied or the next datum would be appended
      // behind the previous one.
      datum.clear();
      (void)write_v2_value_as_datum(datum, slice->values().subspan(start, end - start), cols[c]);
      Bytes cur(datum);
      auto d = DatumDecoder::read_datum(cur);
      auto u = unflatten(ctx, std::move(*d), cols[c]);
      auto text = u->to_string();
      if (!text.ok()) state.SkipWithError(text.error().message().c_str());
      text_bytes += text->size();
    }
  }
  benchmark::DoNotOptimize(text_bytes);
  // An item is a whole row, not a column, so the reported rate compares directly with the rows per
  // second aimed at.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowChain10Columns);

void BM_PlainFloatText(benchmark::State& state) {
  std::mt19937_64 rng(36);
  std::vector<double> values;
  for (int i = 0; i < 1024; ++i) {
    // The value passes through float, so the text is that of a float widened to double and not of
    // the full quotient.
    values.push_back(static_cast<double>(static_cast<float>(static_cast<double>(rng() % 1'000'000) / 97.0)));
  }
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    out.clear();
    // 1024 values make the mask 1023 a cheap wrap-around.
    append_plain_double(out, values[i++ & 1023]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFloatText);

}  // namespace

BENCHMARK_MAIN();
