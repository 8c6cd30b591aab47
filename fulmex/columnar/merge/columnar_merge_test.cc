// The merge of columnar files is checked against the columnar writer: a
// merge must read exactly like the surviving rows written fresh.
#include "fulmex/columnar/merge/columnar_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "fulmex/columnar/merge/merge_column.h"
#include "fulmex/columnar/writer/columnar_writer.h"

namespace fulmex::columnar::merge {
namespace {

using Bytes = std::vector<uint8_t>;
using column_index::AliveBitSet;
using column_index::RowAddr;
using column_index::ShuffleMergeOrder;
using reader::BytesColumn;
using reader::NamedColumnHandle;
using reader::StrColumn;
using writer::ColumnarWriter;

using Value = std::variant<bool, int64_t, uint64_t, double, Bytes>;
using Rows = std::vector<std::vector<Value>>;
using ColumnKey = std::pair<std::string, ColumnType>;

// The random tests draw from the generator in this order, so reordering the list changes the data
// that a given seed produces.
constexpr ColumnType kAllTypes[] = {ColumnType::kI64,   ColumnType::kU64,   ColumnType::kF64,
                                    ColumnType::kBytes, ColumnType::kStr,   ColumnType::kBool,
                                    ColumnType::kIpAddr, ColumnType::kDateTime};

// The in-memory model of one columnar file. Tests build it, write it through the columnar writer
// and use it to work out what a merge should give. An entry of Rows is the list of values of one
// row, and an empty list is a row without a value.
struct Segment {
  uint32_t num_rows = 0;
  std::map<ColumnKey, Rows> columns;  // each Rows has num_rows entries
};

// The alternative held by `v` must match `type`, or std::get throws: DateTime travels as int64_t,
// while addresses, strings and bytes all travel as Bytes. An address needs at least 16 bytes,
// since exactly 16 are copied.
void record(ColumnarWriter& w, uint32_t row, const std::string& name, ColumnType type, const Value& v) {
  switch (type) {
    case ColumnType::kBool: w.record_bool(row, name, std::get<bool>(v)); break;
    case ColumnType::kI64: w.record_numerical(row, name, NumericalValue::i64(std::get<int64_t>(v))); break;
    case ColumnType::kU64: w.record_numerical(row, name, NumericalValue::u64(std::get<uint64_t>(v))); break;
    case ColumnType::kF64: w.record_numerical(row, name, NumericalValue::f64(std::get<double>(v))); break;
    case ColumnType::kDateTime: w.record_datetime(row, name, std::get<int64_t>(v)); break;
    case ColumnType::kIpAddr: {
      std::array<uint8_t, 16> addr;
      std::copy_n(std::get<Bytes>(v).begin(), 16, addr.begin());
      w.record_ip_addr(row, name, addr);
      break;
    }
    case ColumnType::kStr: {
      const Bytes& b = std::get<Bytes>(v);
      w.record_str(row, name, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    case ColumnType::kBytes: w.record_bytes(row, name, std::get<Bytes>(v)); break;
  }
}

// Each column is declared before its values are recorded, so one whose rows are all empty is still
// announced to the writer. ColumnsWithoutSurvivingValues relies on this for its "none" column.
Bytes write_segment(const Segment& s) {
  ColumnarWriter w;
  for (const auto& [key, rows] : s.columns) {
    // Str rows are kept sorted, so the merge must keep them sorted too.
    w.record_column_type(key.first, key.second, key.second == ColumnType::kStr);
    for (uint32_t row = 0; row < s.num_rows; ++row) {
      for (const Value& v : rows[row]) record(w, row, key.first, key.second, v);
    }
  }
  common::VecWriter out;
  EXPECT_TRUE(w.serialize(s.num_rows, out).ok());
  return std::move(out).take();
}

ColumnarReader open_file(const Bytes& bytes) {
  auto r = ColumnarReader::open_inner(ownedbytes::FileSlice::from(bytes));
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

// Gives Str and Bytes columns one common view, and nullptr for the other types, which callers use
// as the test for "has a dictionary". The pointer leads into `c` and is valid only as long as `c`
// is.
const BytesColumn* bytes_column(const DynamicColumn& c) {
  if (const auto* b = std::get_if<BytesColumn>(&c.variant())) return b;
  if (const auto* s = std::get_if<StrColumn>(&c.variant())) return &s->bytes;
  return nullptr;
}

// Turns a column back into the model's form, keeping the order of values within a row. Ordinals
// are resolved to their terms because the merged and the fresh file may number the same term
// differently, for instance when one dictionary holds an extra term.
Rows read_rows(const DynamicColumn& column, uint32_t num_rows) {
  Rows rows(num_rows);
  if (const BytesColumn* b = bytes_column(column)) {
    for (uint32_t row = 0; row < num_rows; ++row) {
      std::vector<uint64_t> ords;
      b->term_ord_column.values_for_row(row, ords);
      for (uint64_t ord : ords) {
        Bytes term;
        auto found = b->ord_to_bytes(ord, term);
        EXPECT_TRUE(found.ok() && *found);
        rows[row].push_back(term);
      }
    }
    return rows;
  }
  std::visit(
      [&](const auto& col) {
        using C = std::decay_t<decltype(col)>;
        // Dictionary columns have returned above, but the visitor is compiled for every
        // alternative, and this condition keeps the code below from being instantiated for them.
        if constexpr (!std::is_same_v<C, BytesColumn> && !std::is_same_v<C, StrColumn>) {
          using T = typename decltype(col.values)::element_type::ValueType;
          for (uint32_t row = 0; row < num_rows; ++row) {
            std::vector<T> values;
            col.values_for_row(row, values);
            for (const T& v : values) {
              if constexpr (std::is_same_v<T, column_values::DateTime>) {
                // Date-times go back to int64_t and addresses to Bytes, the same alternatives that
                // `record` takes, so rows read from a file compare directly with model rows.
                rows[row].push_back(v.timestamp_nanos);
              } else if constexpr (std::is_same_v<T, column_values::Ipv6Addr>) {
                rows[row].push_back(Bytes(v.octets.begin(), v.octets.end()));
              } else if constexpr (std::is_same_v<T, double>) {
                rows[row].push_back(std::bit_cast<uint64_t>(v));  // -0.0 and NaN by bits
              } else {
                rows[row].push_back(v);
              }
            }
          }
        }
      },
      column.variant());
  return rows;
}

// Every column of a file with at least one value: rows and, for Str and
// Bytes, the dictionary's term count.
struct FileView {
  uint32_t num_rows = 0;
  std::map<ColumnKey, Rows> columns;
  std::map<ColumnKey, uint64_t> num_terms;
  std::set<ColumnKey> all_columns;  // including those without values
};

FileView view_of(const Bytes& bytes) {
  FileView v;
  ColumnarReader r = open_file(bytes);
  v.num_rows = r.num_rows();
  auto handles = r.all_column_handles();
  EXPECT_TRUE(handles.ok());
  for (const NamedColumnHandle& h : *handles) {
    auto column = h.handle.open();
    EXPECT_TRUE(column.ok()) << h.name << ": " << column.error().to_string();
    const ColumnKey key{h.name, h.handle.column_type()};
    v.all_columns.insert(key);
    Rows rows = read_rows(*column, v.num_rows);
    // Drops columns without values from the comparison, since a fresh file may declare them while
    // a merge leaves them out. In a file of zero rows the condition holds for each column, so
    // `columns` ends up empty.
    if (std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.empty(); })) continue;
    v.columns[key] = std::move(rows);
    if (const BytesColumn* b = bytes_column(*column)) v.num_terms[key] = b->num_terms();
  }
  return v;
}

// Draws from small ranges most of the time so that values repeat within and across segments, and
// now and then from the full 64 bits for integers.
Value random_value(ColumnType type, std::mt19937_64& rng) {
  switch (type) {
    case ColumnType::kBool: return rng() % 2 == 0;
    case ColumnType::kI64:
    case ColumnType::kDateTime: {
      const int64_t v = static_cast<int64_t>(rng());
      // The remainder keeps the sign of `v`, so the small values run from -999 to 999.
      return rng() % 3 == 0 ? v : v % 1000;
    }
    case ColumnType::kU64: return rng() % 3 == 0 ? uint64_t{rng()} : uint64_t{rng() % 5000};
    // The cast to a signed type comes before the subtraction, because 0 - 1000 would wrap around
    // in unsigned arithmetic. The results run from -125 to 125 in steps of 0.125, all exact in
    // binary; one draw in ten is a negative zero, whose sign has to survive the merge.
    case ColumnType::kF64: return rng() % 10 == 0 ? -0.0 : static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000) / 8;
    case ColumnType::kIpAddr: {
      Bytes addr(16, 0);
      // The first byte is 0, 0x70 or 0xe0 and the last 0 to 5, which gives 18 possible addresses,
      // spread over both the high and the low end of the 128 bits.
      addr[0] = static_cast<uint8_t>(rng() % 3 * 0x70);
      addr[15] = static_cast<uint8_t>(rng() % 6);
      return addr;
    }
    case ColumnType::kStr:
    case ColumnType::kBytes: {
      // Lengths 0 to 2 over four letters allow 1 + 4 + 16 = 21 terms, the empty one included, so
      // segments overlap heavily and their dictionaries have to be merged, not just joined.
      Bytes term(rng() % 3, 0);
      for (uint8_t& b : term) b = static_cast<uint8_t>('a' + rng() % 4);
      return term;
    }
  }
  return false;
}

Segment random_segment(std::mt19937_64& rng) {
  Segment s;
  // One segment in four is tiny, with 0 to 2 rows, so empty segments and single rows turn up
  // regularly; the others have up to 299 rows.
  s.num_rows = static_cast<uint32_t>(rng() % 4 == 0 ? rng() % 3 : rng() % 300);
  for (ColumnType type : kAllTypes) {
    if (rng() % 4 == 0) continue;  // the column is absent from this segment
    // 0: one value per row, 1: some rows empty, 2: any number per row.
    const int shape = static_cast<int>(rng() % 3);
    Rows rows(s.num_rows);
    for (auto& row : rows) {
      const size_t n = shape == 0 ? 1 : shape == 1 ? rng() % 2 : rng() % 4;
      for (size_t k = 0; k < n; ++k) row.push_back(random_value(type, rng));
    }
    // The type number is part of the name, so the i64, u64 and f64 columns fall into separate
    // groups. No conversion takes place and the merged types can be compared with the fresh ones
    // as they are; NumericalTypeAfterMerge covers shared names.
    s.columns[{"c" + std::to_string(static_cast<int>(type)), type}] = std::move(rows);
  }
  return s;
}

// Builds the bitset of a segment in which just `rows` survive; row ids must be below `num_rows`.
// The set is serialized and opened again because AliveBitSet is read from bytes. An empty list
// means that all rows are deleted, which differs from passing no bitset.
AliveBitSet alive_of(uint32_t num_rows, const std::vector<uint32_t>& rows) {
  bitpacker::BitSet set = bitpacker::BitSet::with_max_value(num_rows);
  for (uint32_t r : rows) set.insert(r);
  common::VecWriter out;
  EXPECT_TRUE(set.serialize(out).ok());
  return AliveBitSet::open(ownedbytes::OwnedBytes(std::move(out).take())).value();
}

// The surviving rows in new order, written as one fresh segment.
Segment fresh_of(const std::vector<Segment>& segments, const std::vector<RowAddr>& new_to_old) {
  Segment fresh;
  fresh.num_rows = static_cast<uint32_t>(new_to_old.size());
  for (const Segment& s : segments) {
    // Gives each column found in any segment a full set of empty rows first. Rows that come from a
    // segment without the column then simply stay empty, just as they should read after a merge.
    for (const auto& [key, rows] : s.columns) fresh.columns.try_emplace(key, Rows(fresh.num_rows));
  }
  for (uint32_t n = 0; n < new_to_old.size(); ++n) {
    const Segment& s = segments[new_to_old[n].segment_ord];
    for (const auto& [key, rows] : s.columns) fresh.columns[key][n] = rows[new_to_old[n].row_id];
  }
  return fresh;
}

// The position of a file in `inputs` is its segment ordinal in `order`, so both must list the
// segments in the same sequence. A failed merge fails the test, but the bytes written so far are
// still returned.
Bytes merge_files(const std::vector<Bytes>& inputs, const MergeRowOrder& order,
                  std::span<const RequiredColumn> required = {}) {
  std::vector<ColumnarReader> readers;
  for (const Bytes& b : inputs) readers.push_back(open_file(b));
  common::VecWriter out;
  auto st = merge_columnar(readers, required, order, out);
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  return std::move(out).take();
}

// The distinct terms that the model's rows hold for one column, which is what a merged dictionary
// is measured against. `key` must name a column whose values are Bytes; segments without it add
// nothing.
std::set<Bytes> terms_of(const std::vector<Segment>& segments, const ColumnKey& key) {
  std::set<Bytes> terms;
  for (const Segment& s : segments) {
    auto it = s.columns.find(key);
    if (it == s.columns.end()) continue;
    for (const auto& row : it->second) {
      for (const Value& v : row) terms.insert(std::get<Bytes>(v));
    }
  }
  return terms;
}

// Compares by row content, not by file bytes. A failed ASSERT leaves only this helper, so the
// calling test goes on with its remaining checks.
void expect_same_columns(const FileView& merged, const FileView& fresh) {
  ASSERT_EQ(merged.num_rows, fresh.num_rows);
  // Columns without a surviving value are not written at all.
  EXPECT_EQ(merged.all_columns.size(), merged.columns.size());
  // Equal sizes here, together with finding each fresh key in the merged file below, prove that
  // both files hold the same columns.
  ASSERT_EQ(merged.columns.size(), fresh.columns.size());
  for (const auto& [key, rows] : fresh.columns) {
    SCOPED_TRACE(key.first);
    auto it = merged.columns.find(key);
    ASSERT_NE(it, merged.columns.end());
    for (uint32_t row = 0; row < fresh.num_rows; ++row) {
      ASSERT_EQ(it->second[row], rows[row]) << "row " << row;
    }
  }
}

TEST(ColumnarMergeTest, StackedMergeReadsLikeTheRowsWrittenFresh) {
  // The fixed seed makes a failing trial repeatable, and the trial number is part of the failure
  // message.
  std::mt19937_64 rng(7150);
  for (int trial = 0; trial < 25; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<Segment> segments(1 + rng() % 3);
    std::vector<Bytes> files;
    std::vector<RowAddr> all_rows;
    for (uint32_t i = 0; i < segments.size(); ++i) {
      segments[i] = random_segment(rng);
      files.push_back(write_segment(segments[i]));
      // Lists the rows in the order a stacked merge puts them: segments of 3 and 2 rows give
      // {0,0}, {0,1}, {0,2}, {1,0}, {1,1}. The fresh file is built from this list, so it serves as
      // the expected result.
      for (uint32_t r = 0; r < segments[i].num_rows; ++r) all_rows.push_back({i, r});
    }
    std::vector<ColumnarReader> readers;
    for (const Bytes& f : files) readers.push_back(open_file(f));
    const MergeRowOrder order = stack_merge_order(readers);
    const FileView merged = view_of(merge_files(files, order));
    const FileView fresh = view_of(write_segment(fresh_of(segments, all_rows)));
    expect_same_columns(merged, fresh);
    // Every term of every input stays, each once.
    for (const auto& [key, n] : merged.num_terms) EXPECT_EQ(n, terms_of(segments, key).size());
  }
}

TEST(ColumnarMergeTest, ShuffledMergeWithDeletesReadsLikeTheSurvivorsWrittenFresh) {
  std::mt19937_64 rng(9021);
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<Segment> segments(1 + rng() % 3);
    std::vector<Bytes> files;
    ShuffleMergeOrder order;
    // Decided once per trial, because the term count at the end is checked only when each segment
    // has a bitset.
    const bool every_segment_has_deletes = rng() % 2 == 0;
    for (uint32_t i = 0; i < segments.size(); ++i) {
      segments[i] = random_segment(rng);
      files.push_back(write_segment(segments[i]));
      const bool with_deletes = every_segment_has_deletes || rng() % 2 == 0;
      std::vector<uint32_t> alive;
      for (uint32_t r = 0; r < segments[i].num_rows; ++r) {
        // In a segment with deletes, about one row in three goes. Without deletes `alive` holds
        // all rows, and the bitset is left out further down.
        if (!with_deletes || rng() % 3 != 0) alive.push_back(r);
      }
      // Has to precede the two uses of `alive` below, so that the row mapping and the bitset agree
      // on which rows survive.
      if (with_deletes && rng() % 8 == 0) alive.clear();  // every row deleted
      for (uint32_t r : alive) order.new_row_id_to_old_row_id.push_back({i, r});
      order.alive_bitsets.push_back(with_deletes ? std::optional(alive_of(segments[i].num_rows, alive))
                                                 : std::nullopt);
    }
    // Mixes rows of different segments, so the merge cannot copy a source's rows as one run. The
    // fresh segment is built after this step because it must follow the final order.
    std::shuffle(order.new_row_id_to_old_row_id.begin(), order.new_row_id_to_old_row_id.end(), rng);
    const Segment fresh_segment = fresh_of(segments, order.new_row_id_to_old_row_id);
    const FileView merged = view_of(merge_files(files, order));
    const FileView fresh = view_of(write_segment(fresh_segment));
    expect_same_columns(merged, fresh);
    if (every_segment_has_deletes) {
      // Only the terms surviving rows use are kept.
      for (const auto& [key, n] : merged.num_terms) EXPECT_EQ(n, terms_of({fresh_segment}, key).size());
    }
  }
}

// One single-column segment of numbers of one kind.
Bytes numbers_segment(std::string_view name, ColumnType type, const std::vector<Value>& values) {
  Segment s;
  s.num_rows = static_cast<uint32_t>(values.size());
  Rows rows;
  // One value per row, so the column is full and the row count equals the number of values. The
  // alternatives in `values` must match `type`.
  for (const Value& v : values) rows.push_back({v});
  s.columns[{std::string(name), type}] = std::move(rows);
  return write_segment(s);
}

// All sources use the name "n", which puts their numerical columns into one group and forces a
// choice of type. The cases sit at the edges of that choice: a u64 of 9223372036854775807 next to
// 0 and 10 gives U64, but next to -1 neither integer type fits and F64 is left.
TEST(ColumnarMergeTest, NumericalTypeAfterMerge) {
  constexpr uint64_t kI64Max = 9223372036854775807ull;
  const std::vector<Value> zero_to_ten = {int64_t{0}, int64_t{10}};
  const std::vector<Value> minus_one = {int64_t{-1}, int64_t{10}};
  struct Case {
    const char* what;
    std::vector<std::pair<ColumnType, std::vector<Value>>> sources;
    std::optional<ColumnType> required;
    ColumnType expected;
  } cases[] = {
      {"i64 and small u64", {{ColumnType::kI64, zero_to_ten}, {ColumnType::kU64, {uint64_t{5}}}}, {}, ColumnType::kI64},
      {"u64 at i64 max, no negative", {{ColumnType::kI64, zero_to_ten}, {ColumnType::kU64, {uint64_t{kI64Max}}}}, {}, ColumnType::kU64},
      {"u64 at i64 max with a negative", {{ColumnType::kI64, minus_one}, {ColumnType::kU64, {uint64_t{kI64Max}}}}, {}, ColumnType::kF64},
      {"any f64", {{ColumnType::kU64, {uint64_t{1}}}, {ColumnType::kF64, {0.5}}}, {}, ColumnType::kF64},
      {"required wins", {{ColumnType::kU64, {uint64_t{1}}}, {ColumnType::kF64, {0.5}}}, ColumnType::kF64, ColumnType::kF64},
      {"required i64 over u64", {{ColumnType::kU64, {uint64_t{7}}}}, ColumnType::kI64, ColumnType::kI64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> files;
    std::vector<uint32_t> rows;
    for (const auto& [type, values] : c.sources) {
      files.push_back(numbers_segment("n", type, values));
      // The stacked order needs the row count of each source in the same sequence as the files.
      rows.push_back(static_cast<uint32_t>(values.size()));
    }
    std::vector<RequiredColumn> required;
    if (c.required) required.push_back({"n", *c.required});
    const FileView merged = view_of(merge_files(files, column_index::StackMergeOrder::stack(rows), required));
    // A single column shows that the sources were joined under one type instead of being written
    // side by side.
    ASSERT_EQ(merged.columns.size(), 1u);
    EXPECT_EQ(merged.columns.begin()->first.second, c.expected);
  }
}

Bytes terms_segment(const std::vector<std::vector<std::string>>& rows) {
  Segment s;
  s.num_rows = static_cast<uint32_t>(rows.size());
  Rows out;
  for (const auto& row : rows) {
    // The row is added before its terms, so an empty inner list still counts as a row without a
    // value.
    out.emplace_back();
    for (const std::string& t : row) out.back().push_back(Bytes(t.begin(), t.end()));
  }
  s.columns[{"t", ColumnType::kBytes}] = std::move(out);
  return write_segment(s);
}

// Returns the terms in ordinal order, so comparing with a sorted list checks the order of the
// dictionary as well as its content. The file must hold a single Str or Bytes column.
std::vector<std::string> dictionary_of(const Bytes& file) {
  ColumnarReader r = open_file(file);
  auto handles = r.all_column_handles().value();
  EXPECT_EQ(handles.size(), 1u);
  auto column = handles.at(0).handle.open().value();
  const BytesColumn* b = bytes_column(column);
  std::vector<std::string> terms;
  for (uint64_t ord = 0; ord < b->num_terms(); ++ord) {
    Bytes t;
    EXPECT_TRUE(b->ord_to_bytes(ord, t).value());
    terms.emplace_back(t.begin(), t.end());
  }
  return terms;
}

TEST(ColumnarMergeTest, ShuffledMergeDropsTermsOnlyDeletedRowsUse) {
  // Segment 0 loses its row holding "b"; segment 1's "c" is deleted too,
  // but segment 2 (no deletes) holds "c", so it stays.
  const std::vector<Bytes> files = {terms_segment({{"a"}, {"b"}, {"d"}}), terms_segment({{"c"}, {"e"}}),
                                    terms_segment({{"c"}})};
  ShuffleMergeOrder order;
  // New row 0 is "d" from segment 0, row 1 is "e" from segment 1, row 2 is "c" from segment 2 and
  // row 3 is "a" from segment 0. The merged ordinals are a=0, c=1, d=2, e=3, so "e", ordinal 1 in
  // its own segment, has to be renumbered to 3.
  order.new_row_id_to_old_row_id = {{0, 2}, {1, 1}, {2, 0}, {0, 0}};
  order.alive_bitsets = {alive_of(3, {0, 2}), alive_of(2, {1}), std::nullopt};
  const Bytes merged = merge_files(files, order);
  EXPECT_EQ(dictionary_of(merged), (std::vector<std::string>{"a", "c", "d", "e"}));
  const FileView v = view_of(merged);
  const Rows& rows = v.columns.at({"t", ColumnType::kBytes});
  // Takes just the first character of its argument, which is enough for the one-letter terms here.
  auto term = [](const char* t) { return std::vector<Value>{Bytes(t, t + 1)}; };
  EXPECT_EQ(rows, (Rows{term("d"), term("e"), term("c"), term("a")}));
}

TEST(ColumnarMergeTest, ColumnsWithoutSurvivingValues) {
  // "gone" has values only in segment 1's deleted row; "kept" is required
  // but held by no source; "none" is declared without any value.
  Segment a;
  a.num_rows = 2;
  a.columns[{"x", ColumnType::kU64}] = {{uint64_t{1}}, {uint64_t{2}}};
  a.columns[{"none", ColumnType::kBool}] = {{}, {}};
  Segment b;
  b.num_rows = 1;
  b.columns[{"gone", ColumnType::kStr}] = {{Bytes{'z'}}};
  ShuffleMergeOrder order;
  order.new_row_id_to_old_row_id = {{0, 1}, {0, 0}};
  // The empty alive set deletes the only row of segment 1, which leaves "gone" without a surviving
  // value although its source column has one.
  order.alive_bitsets = {std::nullopt, alive_of(1, {})};
  const RequiredColumn required[] = {{"kept", ColumnType::kIpAddr}};
  const FileView v = view_of(merge_files({write_segment(a), write_segment(b)}, order, required));
  EXPECT_EQ(v.num_rows, 2u);
  // "kept" appears here and not in `v.columns`, since it was written without values. "none" and
  // "gone" must be missing from the directory altogether.
  EXPECT_EQ(v.all_columns, (std::set<ColumnKey>{{"kept", ColumnType::kIpAddr}, {"x", ColumnType::kU64}}));
  // The order lists row 1 before row 0, so the two values come out swapped.
  EXPECT_EQ(v.columns.at({"x", ColumnType::kU64}), (Rows{{uint64_t{2}}, {uint64_t{1}}}));
}

// Each case hands merge_columnar an argument that does not suit its two sources of one row each,
// and each must end in kInvalidInput.
TEST(ColumnarMergeTest, CallerAndInputErrors) {
  const std::vector<Bytes> files = {numbers_segment("n", ColumnType::kU64, {uint64_t{1}}),
                                    numbers_segment("n", ColumnType::kU64, {uint64_t{2}})};
  std::vector<ColumnarReader> readers;
  for (const Bytes& f : files) readers.push_back(open_file(f));
  struct Case {
    const char* what;
    MergeRowOrder order;
    std::vector<RequiredColumn> required;
    const char* message;  // empty: only the kind is checked
  };
  ShuffleMergeOrder one_alive_set;
  one_alive_set.new_row_id_to_old_row_id = {{0, 0}};
  // One entry for two sources, while the row mapping itself is valid.
  one_alive_set.alive_bitsets = {std::nullopt};
  ShuffleMergeOrder bad_row;
  // Segment 1 has only row 0, so this row id is one past its end.
  bad_row.new_row_id_to_old_row_id = {{1, 1}};
  bad_row.alive_bitsets = {std::nullopt, std::nullopt};
  const Case cases[] = {
      {"alive sets", one_alive_set, {}, ""},
      {"row beyond its segment", bad_row, {}, ""},
      {"stacked over other counts", column_index::StackMergeOrder::stack(std::vector<uint32_t>{1}), {}, ""},
      {"required conflict", column_index::StackMergeOrder::stack(std::vector<uint32_t>{1, 1}),
       {{"n", ColumnType::kU64}, {"n", ColumnType::kI64}},
       "Required column conflicts with another required column of the same type category."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    common::VecWriter out;
    auto st = merge_columnar(readers, c.required, c.order, out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), common::IoError::Kind::kInvalidInput);
    if (*c.message) {
      EXPECT_EQ(st.error().to_string(), c.message);
    }
  }
}

// Calls coerce_columns directly, because a merge without a required type picks a type that suits
// its columns and would not run into these mismatches.
TEST(ColumnarMergeTest, CoercionErrors) {
  const std::vector<Bytes> files = {numbers_segment("n", ColumnType::kI64, {int64_t{-5}}),
                                    numbers_segment("n", ColumnType::kBool, {true})};
  std::vector<ColumnarReader> readers;
  for (const Bytes& f : files) readers.push_back(open_file(f));
  auto n = readers[0].all_column_handles().value().at(0).handle.open().value();
  auto b = readers[1].all_column_handles().value().at(0).handle.open().value();
  std::vector<std::optional<DynamicColumn>> negative = {n};
  // U64 is numerical, so the column itself is asked to convert and refuses because of -5. That
  // path reports an empty message.
  auto st = coerce_columns(ColumnType::kU64, negative);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), common::IoError::Kind::kInvalidInput);
  EXPECT_EQ(st.error().to_string(), "");
  std::vector<std::optional<DynamicColumn>> boolean = {b};
  // DateTime is not treated as numerical, so no conversion is tried and the differing types alone
  // cause the error, this time with both names in the message.
  st = coerce_columns(ColumnType::kDateTime, boolean);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "Cannot coerce column of type `Bool` to `DateTime`");
}

// Damaged inputs give errors, never a bad read: every byte of a small file
// is damaged in turn and the file merged with itself.
TEST(ColumnarMergeTest, DamagedInputsNeverCrash) {
  std::mt19937_64 rng(5);
  Segment s;
  s.num_rows = 6;
  // One column of each type, so the damage reaches the data of each kind of column as well as the
  // directory and the footer.
  for (ColumnType type : kAllTypes) {
    Rows rows(s.num_rows);
    for (auto& row : rows) {
      for (size_t k = rng() % 3; k > 0; --k) row.push_back(random_value(type, rng));
    }
    s.columns[{"c" + std::to_string(static_cast<int>(type)), type}] = std::move(rows);
  }
  const Bytes good = write_segment(s);
  for (size_t pos = 0; pos < good.size(); ++pos) {
    {
      // One flip per byte, the pattern changing with the position.
      static constexpr uint8_t kFlips[] = {0x01, 0x80, 0xff};
      Bytes bad = good;
      // Positions 0, 1 and 2 have their lowest bit, highest bit and all bits flipped, then the
      // pattern repeats. This gives small shifts, large jumps and complete changes of lengths and
      // offsets without trying each pattern on each byte.
      bad[pos] ^= kFlips[pos % 3];
      auto r = ColumnarReader::open_inner(ownedbytes::FileSlice::from(bad));
      // A flipped row count is a valid file of other rows: too slow to walk.
      if (!r.ok() || r->num_rows() > 64) continue;
      std::vector<ColumnarReader> readers = {*r, *r};
      ShuffleMergeOrder order;
      for (uint32_t row = 0; row < r->num_rows(); ++row) order.new_row_id_to_old_row_id.push_back({1, row});
      // Source 0 has all rows deleted and source 1 none, and the mapping takes its rows from
      // source 1 alone. One merge thus covers both a source that drops out and one that is read in
      // full.
      order.alive_bitsets = {alive_of(r->num_rows(), {}), std::nullopt};
      for (const MergeRowOrder& o : {MergeRowOrder(stack_merge_order(readers)), MergeRowOrder(order)}) {
        // The result is ignored because a damaged file may still merge without an error; the test
        // passes when both merges return for each damaged position.
        common::VecWriter out;
        (void)merge_columnar(readers, {}, o, out);
      }
    }
  }
}

}  // namespace
}  // namespace fulmex::columnar::merge
