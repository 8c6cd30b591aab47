/*
 * Checks the writer through its public calls: values are recorded, then inspect_column shows the
 * log, type and cardinality held for a column, and some tests go on to serialize. Expected logs
 * are spelled out as bytes, so a change of the log encoding breaks these tests even if the written
 * file stays the same. An entry starts with a byte that joins a kind (0x00 for a new row, 0x40 for
 * a value) to the number of payload bytes after it.
 */
#include "fulmex/columnar/writer/columnar_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fulmex::columnar::writer {
namespace {

using Bytes = std::vector<uint8_t>;
using N = NumericalValue;

// A missing column fails the test without ending it, so a fallback is returned instead of reading
// an empty optional.
Cardinality cardinality_of(const ColumnarWriter& w, std::string_view name, ColumnType type) {
  auto s = w.inspect_column(name, type);
  EXPECT_TRUE(s.has_value());
  return s ? s->cardinality : Cardinality::kFull;
}

TEST(ColumnarWriterTest, CardinalityGrowsWithSkippedAndRepeatedRows) {
  ColumnarWriter w;
  for (uint32_t row = 0; row < 4; ++row) w.record_bool(row, "full", true);
  // Starting at row 5 leaves rows 0 to 4 without a value, which is enough to make the column
  // optional.
  w.record_bool(5, "late", true);
  w.record_bool(6, "late", false);
  w.record_bool(0, "twice", true);
  w.record_bool(0, "twice", false);
  w.record_bool(3, "twice", true);  // a skip after multivalued keeps it multivalued
  EXPECT_EQ(cardinality_of(w, "full", ColumnType::kBool), Cardinality::kFull);
  EXPECT_EQ(cardinality_of(w, "late", ColumnType::kBool), Cardinality::kOptional);
  EXPECT_EQ(cardinality_of(w, "twice", ColumnType::kBool), Cardinality::kMultivalued);
}

TEST(ColumnarWriterTest, LogOfRepeatedAndSkippedRows) {
  ColumnarWriter w;
  w.record_numerical(0, "n", N::u64(7));
  w.record_numerical(0, "n", N::u64(7));
  w.record_numerical(2, "n", N::u64(9));
  auto s = w.inspect_column("n", ColumnType::kU64);
  ASSERT_TRUE(s);
  // Row 0 needs no payload byte, so its entry is 0x00 alone. Each 7 is 0x42, the type byte 0x01
  // for U64, then 0x07. The second 7 has no row entry before it because the row did not change;
  // row 2 is then 0x01, 0x02.
  EXPECT_EQ(s->operation_log,
            (Bytes{0x00, 0x42, 0x01, 0x07, 0x42, 0x01, 0x07, 0x01, 0x02, 0x42, 0x01, 0x09}));
  EXPECT_EQ(s->cardinality, Cardinality::kMultivalued);
}

// Values that hop between columns (one name in two categories, runs of
// several values, a redeclaration midway) over logs long enough to span
// several blocks keep every column's log exact.
TEST(ColumnarWriterTest, InterleavedColumnsKeepExactLogs) {
  // Builds one expected entry: the prefix, then `v` in little-endian order without its high zero
  // bytes. U64 977 is 0x03D1, so with prefix {1} the entry is 0x43, 0x01, 0xD1, 0x03; a zero adds
  // no byte at all.
  auto shortest = [](Bytes& log, uint8_t kind, uint64_t v, const Bytes& prefix) {
    Bytes payload = prefix;
    for (; v != 0; v >>= 8) payload.push_back(static_cast<uint8_t>(v));
    log.push_back(static_cast<uint8_t>(kind | payload.size()));
    log.insert(log.end(), payload.begin(), payload.end());
  };
  ColumnarWriter w;
  Bytes num_x, str_x, num_y;
  const std::string texts[] = {"a", "bb", "a", "ccc"};
  for (uint32_t row = 0; row < 3000; ++row) {
    // The declaration falls between two values of "x" and must change the flag without losing the
    // log or the ids given so far.
    if (row == 1500) w.record_column_type("x", ColumnType::kStr, true);
    const int repeats = row % 7 == 0 ? 2 : 1;
    for (int i = 0; i < repeats; ++i) {
      // A row entry is expected once per row, even when the row gives two values.
      if (i == 0) shortest(num_x, 0x00, row, {});
      w.record_numerical(row, "x", N::u64(uint64_t{row} * 977));
      shortest(num_x, 0x40, uint64_t{row} * 977, {1});
    }
    w.record_str(row, "x", texts[row % 4]);
    shortest(str_x, 0x00, row, {});
    // The ids follow first arrival: "a" is 0, "bb" is 1 and "ccc" is 2. Rows 0 to 3 therefore
    // expect 0, 1, 0, 2.
    shortest(str_x, 0x40, row % 4 == 3 ? 2 : row % 2, {});
    if (row % 3 == 0) {
      w.record_numerical(row, "y", N::i64(-static_cast<int64_t>(row)));
      shortest(num_y, 0x00, row, {});
      // Negative numbers are logged in zigzag form, so -3 becomes 2 * 3 - 1 = 5. Row 0 holds the
      // value 0, and the added 1 brings the wrapped unsigned result back to 0.
      shortest(num_y, 0x40, uint64_t{row} * 2 - 1 + (row == 0 ? 1 : 0), {0});
    }
  }
  auto nx = w.inspect_column("x", ColumnType::kU64);
  auto sx = w.inspect_column("x", ColumnType::kStr);
  auto ny = w.inspect_column("y", ColumnType::kI64);
  ASSERT_TRUE(nx && sx && ny);
  EXPECT_EQ(nx->operation_log, num_x);
  EXPECT_EQ(nx->cardinality, Cardinality::kMultivalued);
  EXPECT_EQ(sx->operation_log, str_x);
  EXPECT_TRUE(sx->sort_values_within_row);
  EXPECT_EQ(sx->cardinality, Cardinality::kFull);
  EXPECT_EQ(ny->operation_log, num_y);
  // "y" gets a value in every third row only, so it has gaps but no repeats.
  EXPECT_EQ(ny->cardinality, Cardinality::kOptional);
  common::VecWriter out;
  EXPECT_TRUE(w.serialize(3000, out).ok());
}

TEST(ColumnarWriterTest, NumericalTypeFollowsTheValues) {
  constexpr uint64_t k2Pow63 = uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::vector<NumericalValue> values;
    ColumnType expected;
  };
  // I64 ends at 2^63 - 1, so 2^63 with 4 still fits U64, but with -4 it fits neither integer type
  // and the column becomes F64. The two i64::MAX cases fix the exact limit: a U64 value must be
  // below i64::MAX for the column to be written as I64.
  const std::vector<Case> cases = {
      {"U64 3 and I64 -4", {N::u64(3), N::i64(-4)}, ColumnType::kI64},
      {"U64 2^63 and I64 4", {N::u64(k2Pow63), N::i64(4)}, ColumnType::kU64},
      {"U64 2^63 and I64 -4", {N::u64(k2Pow63), N::i64(-4)}, ColumnType::kF64},
      {"any F64", {N::i64(1), N::f64(2.5)}, ColumnType::kF64},
      {"U64 i64::MAX alone", {N::u64(9'223'372'036'854'775'807ull)}, ColumnType::kU64},
      {"U64 i64::MAX - 1 alone", {N::u64(9'223'372'036'854'775'806ull)}, ColumnType::kI64},
      {"I64 -1 alone", {N::i64(-1)}, ColumnType::kI64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnarWriter w;
    // The name holds a 0x01 byte, which is allowed in a column name. The lookup below asks for I64
    // and still finds the column whatever its type has become.
    for (uint32_t i = 0; i < c.values.size(); ++i) w.record_numerical(i, "json\x01path", c.values[i]);
    auto s = w.inspect_column("json\x01path", ColumnType::kI64);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type, c.expected);
  }
}

TEST(ColumnarWriterTest, CategoriesAndDictionariesAreSeparate) {
  ColumnarWriter w;
  w.record_str(0, "a", "x");
  w.record_numerical(0, "a", N::u64(1));
  w.record_str(1, "a", "y");
  w.record_str(2, "a", "x");
  w.record_str(0, "b", "y");
  auto a = w.inspect_column("a", ColumnType::kStr);
  auto b = w.inspect_column("b", ColumnType::kStr);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(w.inspect_column("a", ColumnType::kU64));
  // A Str column "a" does not answer for Bytes, although both categories use the same kind of
  // record.
  EXPECT_FALSE(w.inspect_column("a", ColumnType::kBytes));
  // x is id 0 and y id 1 in "a"; y is id 0 in "b", whose dictionary is its own.
  EXPECT_EQ(a->operation_log, (Bytes{0x00, 0x40, 0x01, 0x01, 0x41, 0x01, 0x01, 0x02, 0x40}));
  EXPECT_EQ(b->operation_log, (Bytes{0x00, 0x40}));
}

TEST(ColumnarWriterTest, LongNamesAndTermsAreCutTo65535Bytes) {
  ColumnarWriter w;
  std::string long_name(70'000, 'n');
  std::string long_text(70'000, 't');
  w.record_str(0, long_name, long_text);
  // Another text equal on its first 65,535 bytes is the same term, and
  // another name equal on its first 65,535 bytes is the same column.
  std::string other_text = long_text.substr(0, 65'535) + "zzz";
  std::string other_name = long_name.substr(0, 65'535) + "zzz";
  w.record_str(1, other_name, other_text);
  // The shortened name finds the column, and its log holds both rows with id 0. Two columns would
  // have split the rows, and two terms would have given row 1 the id 1.
  auto s = w.inspect_column(long_name.substr(0, 65'535), ColumnType::kStr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->operation_log, (Bytes{0x00, 0x40, 0x01, 0x01, 0x40}));
}

// The second declaration must reach the existing record: the flag changes while the row and value
// logged before it stay.
TEST(ColumnarWriterTest, RedeclaringAStrColumnKeepsItsValues) {
  ColumnarWriter w;
  w.record_column_type("s", ColumnType::kStr, false);
  w.record_str(0, "s", "v");
  w.record_column_type("s", ColumnType::kStr, true);
  auto s = w.inspect_column("s", ColumnType::kStr);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->sort_values_within_row);
  EXPECT_EQ(s->operation_log, (Bytes{0x00, 0x40}));
  EXPECT_FALSE(w.contract_error());
}

TEST(ColumnarWriterTest, DeclaredTypeForcesTheColumn) {
  ColumnarWriter w;
  w.record_column_type("d", ColumnType::kU64, false);
  w.record_numerical(0, "d", N::u64(1));
  auto s = w.inspect_column("d", ColumnType::kU64);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, ColumnType::kU64);  // values alone would have made it I64
  w.record_datetime(0, "t", -5);
  auto t = w.inspect_column("t", ColumnType::kDateTime);
  ASSERT_TRUE(t);
  // -5 in zigzag form is 2 * 5 - 1 = 9, after the type byte 0x00 for I64.
  EXPECT_EQ(t->operation_log, (Bytes{0x00, 0x42, 0x00, 0x09}));  // an I64 value
}

TEST(ColumnarWriterTest, ContractViolationsStopTheSegment) {
  struct Case {
    const char* name;
    void (*calls)(ColumnarWriter&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"sort flag on a number",
       [](ColumnarWriter& w) { w.record_column_type("n", ColumnType::kU64, true); },
       "sort_values_within_row is only allowed for Bytes and Str columns"},
      {"value of another type in a forced column",
       [](ColumnarWriter& w) {
         w.record_column_type("n", ColumnType::kU64, false);
         w.record_numerical(0, "n", N::i64(-3));
       },
       "Input type forbidden. This column has been forced to type U64, received I64(-3)"},
      {"F64 into a forced I64 column",
       [](ColumnarWriter& w) {
         w.record_column_type("n", ColumnType::kI64, false);
         w.record_numerical(0, "n", N::f64(1.0));
       },
       "Input type forbidden. This column has been forced to type I64, received F64(1.0)"},
      {"declaring I64 after a value above it",
       [](ColumnarWriter& w) {
         w.record_numerical(0, "n", N::f64(0.5));
         w.record_column_type("n", ColumnType::kI64, false);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnarWriter w;
    c.calls(w);
    ASSERT_TRUE(w.contract_error());
    if (c.message) {
      EXPECT_EQ(w.contract_error()->to_string(), c.message);
    }
    common::VecWriter out;
    auto r = w.serialize(1, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *w.contract_error());
    // The error must come before the first byte is written, not after a partial file.
    EXPECT_TRUE(out.bytes().empty());
  }
}

TEST(ColumnarWriterTest, MemoryUsageCountsPagesAndTables) {
  ColumnarWriter w;
  // Seven arenas hold one page each: one per column map and the shared one for logs and dictionary
  // keys. The six tables add 6 * 4 * 8 = 192 bytes.
  EXPECT_EQ(w.mem_usage(), 7u * 1'048'576 + 6 * 4 * 8);
  w.record_str(0, "s", "v");  // one dictionary of 4 slots
  // The first Str value adds just the 32 bytes of its dictionary's table: the log and the term fit
  // in the shared arena's first page, and one column does not make the Str map grow.
  EXPECT_EQ(w.mem_usage(), 7u * 1'048'576 + 6 * 4 * 8 + 4 * 8);
}

}  // namespace
}  // namespace fulmex::columnar::writer
