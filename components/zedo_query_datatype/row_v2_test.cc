/*
 * Exercises the row format from raw bytes to column text: parsing, id lookup, checksum tails,
 * malformed input and re-encoding as datums. One small shared row serves as the base for many
 * cases, with checksum tails appended or bytes cut off as needed. The last test chains the steps
 * as a reader of rows would: parse, search, check the range, re-encode, decode the datum and turn
 * it into text.
 */
#include "zedo_query_datatype/row_v2.h"

#include <gtest/gtest.h>

#include "zedo_query_datatype/datum.h"
#include "zedo_query_datatype/test_support.h"

namespace zedo_query_datatype {
namespace {

using namespace testing;
using ColumnInfo = zedopb::protos::schema::ColumnInfo;
using Found = std::optional<std::pair<size_t, size_t>>;

// Six header bytes (version 128, no flags, two non-null columns, one null), ids 1 and 3, null id
// 2, end offsets 1 and 2, then the values 0x2A and 0x07. That makes 15 bytes, with the values
// starting at index 13; the truncation tests depend on these positions.
const ByteVec kRow = {0x80, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01, 0x03, 0x02, 0x01, 0x00, 0x02, 0x00, 0x2A, 0x07};

// Takes the row by value, so the shared constant is not changed. It overwrites the whole flags
// byte, which would clear the big flag, so it suits small rows.
ByteVec with_checksum(ByteVec row, const ByteVec& tail) {
  row[1] = 0x02;
  row.insert(row.end(), tail.begin(), tail.end());
  return row;
}

// A lookup error fails the test but returns nothing instead of dereferencing a failed result.
Found search(const RowSlice& s, int64_t id) {
  auto r = s.search_in_non_null_ids(id);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Found();
}

TEST(RowV2, ParsesAndSearchesTheSmallRow) {
  auto s = RowSlice::from_bytes(Bytes(kRow));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->is_big());
  EXPECT_EQ(s->non_null_count(), 2u);
  EXPECT_EQ(s->null_id(0), 2u);
  EXPECT_EQ(s->values().size(), 2u);
  EXPECT_EQ(search(*s, 1), Found({0, 1}));
  EXPECT_EQ(search(*s, 3), Found({1, 2}));
  // Each id misses for its own reason: 2 is a null column, 4 is absent, 0 and -1 are not positive,
  // and 256 is above the one-byte limit.
  for (int64_t id : {2, 4, 0, -1, 256}) EXPECT_EQ(search(*s, id), Found()) << id;
  EXPECT_FALSE(s->checksum().has_value());
}

TEST(RowV2, ChecksumTail) {
  // The row is a temporary that is gone after this statement, so the views in the slice may be
  // asked for their size but not read. The checksum numbers are copies and stay usable.
  auto a = RowSlice::from_bytes(Bytes(with_checksum(kRow, {0x00, 0x11, 0x22, 0x33, 0x44})));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->values().size(), 2u);
  // The four bytes after the tail's header byte are little-endian, hence the reversed order.
  EXPECT_EQ(a->checksum()->checksum, 0x44332211u);
  EXPECT_FALSE(a->checksum()->extra.has_value());
  auto b = RowSlice::from_bytes(Bytes(with_checksum(kRow, {0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->checksum()->extra, 0x88776655u);
  // Without bit 3 the four bytes after the checksum are ignored.
  auto c = RowSlice::from_bytes(Bytes(with_checksum(kRow, {0x00, 1, 0, 0, 0, 9, 9, 9, 9})));
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->checksum()->extra.has_value());
  // No columns: the whole rest is the checksum part.
  auto e = RowSlice::from_bytes(Bytes(ByteVec{0x80, 0x02, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->values().empty());
  EXPECT_EQ(e->checksum()->checksum, 1u);
}

TEST(RowV2, BigRowWidths) {
  // The big flag widens ids and offsets to four bytes each: the id bytes 00 01 00 00 are 256, and
  // the single end offset is 3.
  ByteVec big = {0x80, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
  auto s = RowSlice::from_bytes(Bytes(big));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->is_big());
  EXPECT_EQ(search(*s, 256), Found({0, 3}));
  // 2^32 is one above the largest four-byte id and would become 0 if it were cut to 32 bits.
  EXPECT_EQ(search(*s, 4'294'967'296), Found());
}

// `located` marks errors whose message starts with a location, which is stripped before comparing.
// In the last case the end offset is 0x00FF = 255 while only one byte follows the offsets.
TEST(RowV2, MalformedRows) {
  struct Case {
    ByteVec row;
    std::string message;
    bool located;
  } cases[] = {
      {{}, "Codec: Io error: Unexpected EOF", true},
      {{0x80, 0, 0, 0, 0}, "Codec: Io error: Unexpected EOF", true},
      {{0x7F, 0, 0, 0, 0, 0}, "corrupted data: row format version 127 is not 128", false},
      {with_checksum(kRow, {0, 1, 2, 3}), "corrupted data: row checksum part is 4 bytes, not 5 or 9", false},
      {with_checksum(kRow, {0, 1, 2, 3, 4, 5}), "corrupted data: row checksum part is 6 bytes, not 5 or 9", false},
      {with_checksum(kRow, {0x08, 1, 2, 3, 4}), "Codec: Io error: Unexpected EOF", true},
      // The last offset lies past the data.
      {{0x80, 0x02, 1, 0, 0, 0, 1, 0xFF, 0x00, 0x2A}, "codec:", true},
  };
  for (const auto& c : cases) {
    auto s = RowSlice::from_bytes(Bytes(c.row));
    ASSERT_FALSE(s.ok()) << c.message;
    std::string got = c.located ? after_location(s.error()) : s.error().message();
    // Compares only a prefix, since the truncation case lists just the start of its message.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message);
  }
  // With a checksum every cut fails; without one a cut in the values area
  // parses, and the caller's range check is what refuses the column.
  ByteVec checked = with_checksum(kRow, {0x08, 1, 2, 3, 4, 5, 6, 7, 8});
  for (size_t n = 0; n < checked.size(); ++n) {
    EXPECT_FALSE(RowSlice::from_bytes(Bytes(checked).first(n)).ok()) << n;
  }
  auto cut = RowSlice::from_bytes(Bytes(kRow).first(kRow.size() - 1));
  ASSERT_TRUE(cut.ok());
  // Column 3 still reports end 2 while one value byte is left, so cutting the value out without a
  // range check would read past the data.
  EXPECT_GT(search(*cut, 3)->second, cut->values().size());
  // Every cut of the ids and offsets is the readers' truncation error.
  for (size_t n = 6; n < 13; ++n) {
    auto s = RowSlice::from_bytes(Bytes(kRow).first(n));
    ASSERT_FALSE(s.ok()) << n;
    EXPECT_EQ(after_location(s.error()).rfind("codec:", 0), 0u) << n;
  }
}

TEST(RowV2, ReencodesValuesAsDatums) {
  auto col = [](FieldTypeTp tp, uint32_t flag = 0) {
    return ColumnInfo{static_cast<int32_t>(tp), flag, std::nullopt};
  };
  // Signed payloads are big-endian with the sign bit flipped, so -1 becomes 7F FF .. FF and 1000
  // becomes 80 00 .. 03 E8. Year gives -1 for FF FF even with the unsigned flag, while Bit reads
  // FF as 255 without it. Double, decimal, JSON and vector values gain only a flag byte.
  struct Case {
    ColumnInfo col;
    ByteVec value;
    ByteVec datum;
  } cases[] = {
      {col(FieldTypeTp::Tiny), {0xFF}, {3, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {col(FieldTypeTp::Tiny, kUnsignedFlag), {0xFF}, {4, 0, 0, 0, 0, 0, 0, 0, 0xFF}},
      {col(FieldTypeTp::Year, kUnsignedFlag), {0xFF, 0xFF}, {3, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {col(FieldTypeTp::Bit), {0xFF}, {4, 0, 0, 0, 0, 0, 0, 0, 0xFF}},
      {col(FieldTypeTp::LongLong), {1, 0, 0, 0, 0, 0, 0, 0x80}, {3, 0, 0, 0, 0, 0, 0, 0, 1}},
      {col(FieldTypeTp::VarChar), from_text("abc"), {2, 6, 'a', 'b', 'c'}},
      {col(FieldTypeTp::Blob), {}, {2, 0}},
      {col(FieldTypeTp::Duration), {0xE8, 0x03}, {7, 0x80, 0, 0, 0, 0, 0, 0x03, 0xE8}},
      {col(FieldTypeTp::Double), {0xBF, 0xF0, 0, 0, 0, 0, 0, 0}, {5, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {col(FieldTypeTp::NewDecimal), {4, 2, 0x8C, 0x22}, {6, 4, 2, 0x8C, 0x22}},
      {col(FieldTypeTp::Json), {4, 1}, {10, 4, 1}},
      {col(FieldTypeTp::ZeDoVectorFloat32), {}, {20}},
      {col(FieldTypeTp::Null), {}, {0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    auto st = write_v2_value_as_datum(out, Bytes(c.value), c.col);
    ASSERT_TRUE(st.ok()) << field_type_name(static_cast<FieldTypeTp>(*c.col.tp)) << ": " << st.error().message();
    EXPECT_EQ(out, c.datum) << field_type_name(static_cast<FieldTypeTp>(*c.col.tp));
    // Reading the datum back shows that the decoder accepts the flag and payload together, beyond
    // the byte comparison.
    Bytes cur(out);
    EXPECT_TRUE(DatumDecoder::read_datum(cur).ok());
  }
  // A 200-byte string needs a two-byte length.
  std::vector<uint8_t> out;
  ASSERT_TRUE(write_v2_value_as_datum(out, Bytes(ByteVec(200, 'x')), col(FieldTypeTp::String)).ok());
  // 200 doubles to 400 = 0x190: the low seven bits with the continuation bit give 0x90, and the
  // rest is 3.
  EXPECT_EQ((ByteVec(out.begin(), out.begin() + 3)), (ByteVec{2, 0x90, 0x03}));
}

// The numbers are raw type codes. Code 11 reports an i64 failure because durations use the signed
// reader, here given an empty value. Code 14 is known but has no datum form, so its own name
// appears, while 0, 99 and a missing code share the name Unspecified.
TEST(RowV2, ReencodeFailures) {
  auto fail = [](ColumnInfo c, ByteVec value) {
    std::vector<uint8_t> out;
    auto st = write_v2_value_as_datum(out, Bytes(value), c);
    return st.ok() ? std::string("ok") : st.error().message();
  };
  EXPECT_EQ(fail({1, {}, {}}, {1, 2, 3}), "invalid data type: Failed to decode row v2 data as i64");
  EXPECT_EQ(fail({1, kUnsignedFlag, {}}, {1, 2, 3}), "invalid data type: Failed to decode row v2 data as u64");
  EXPECT_EQ(fail({11, {}, {}}, {}), "invalid data type: Failed to decode row v2 data as i64");
  EXPECT_EQ(fail({14, {}, {}}, {1}), "invalid data type: Unsupported FieldType NewDate");
  EXPECT_EQ(fail({0, {}, {}}, {1}), "invalid data type: Unsupported FieldType Unspecified");
  EXPECT_EQ(fail({99, {}, {}}, {1}), "invalid data type: Unsupported FieldType Unspecified");
  EXPECT_EQ(fail(ColumnInfo{}, {1}), "invalid data type: Unsupported FieldType Unspecified");
}

// The end offsets 4, 7 and 11 split the values into four bytes for the integer, three for the text
// (its accented letter takes two) and four for the decimal: precision 4, scale 2, then 12 with the
// sign bit set and 34.
TEST(RowV2, ColumnChainToIndexedText) {
  // id 1: Long 42; id 2: VarChar "hé"; id 3: decimal(4,2) 12.34.
  ByteVec row = {0x80, 0, 3, 0, 0, 0, 1, 2, 3, 4, 0, 7, 0, 11, 0,
                 42, 0, 0, 0, 'h', 0xC3, 0xA9, 4, 2, 0x8C, 0x22};
  std::vector<std::pair<ColumnInfo, std::string>> cols = {
      {{3, {}, {}}, "42"}, {{15, {}, {}}, "h\xc3\xa9"}, {{246, {}, {}}, "12.34"}};
  auto s = RowSlice::from_bytes(Bytes(row));
  ASSERT_TRUE(s.ok());
  EvalContext ctx;
  for (size_t i = 0; i < cols.size(); ++i) {
    auto range = search(*s, static_cast<int64_t>(i + 1));
    ASSERT_TRUE(range.has_value());
    // This is the range check that the search leaves to its caller; it must pass before `subspan`
    // runs.
    ASSERT_LE(range->second, s->values().size());
    std::vector<uint8_t> datum;
    ASSERT_TRUE(write_v2_value_as_datum(datum, s->values().subspan(range->first, range->second - range->first),
                                        cols[i].first).ok());
    Bytes cur(datum);
    auto d = DatumDecoder::read_datum(cur);
    ASSERT_TRUE(d.ok());
    // The datum does not carry the full column type, so the column info is needed again to rebuild
    // the final value.
    auto u = unflatten(ctx, std::move(*d), cols[i].first);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(*u->to_string(), cols[i].second);
  }
}

}  // namespace
}  // namespace zedo_query_datatype
