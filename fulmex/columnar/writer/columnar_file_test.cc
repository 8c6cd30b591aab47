// The bytes ColumnarWriter::serialize produces: footer, directory, and the
// frame and values of each blob kind.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/columnar/column_values/u128_based.h"
#include "fulmex/columnar/column_values/u64_based.h"
#include "fulmex/columnar/reader/columnar_reader.h"
#include "fulmex/columnar/writer/column_serializers.h"
#include "fulmex/columnar/writer/columnar_writer.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/sstable/dictionary.h"

namespace fulmex::columnar::writer {
namespace {

using Bytes = std::vector<uint8_t>;
using N = NumericalValue;
using ownedbytes::FileSlice;
using ownedbytes::OwnedBytes;

// A failed write is reported without stopping the test, and the caller still gets the bytes
// written so far.
Bytes serialize(ColumnarWriter& w, uint32_t num_rows) {
  common::VecWriter out;
  auto r = w.serialize(num_rows, out);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return std::move(out).take();
}

// Widening each byte before its shift keeps the arithmetic unsigned; a plain byte would be
// promoted to int, and a top byte of 0x80 or more shifted by 24 would reach the sign bit. Indexing
// is unchecked, so `at + 4` must not pass the end.
uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}
// The high half is widened first, since shifting a 32-bit value by 32 is undefined.
uint64_t le64(const Bytes& b, size_t at) { return le32(b, at) | uint64_t{le32(b, at + 4)} << 32; }

struct DirectoryEntry {
  Bytes key;
  // Half-open, counted from the start of the file.
  ownedbytes::ByteRange range;
};

// The column directory read straight from the file's tail.
std::vector<DirectoryEntry> directory_of(const Bytes& file) {
  // The footer is the last 20 bytes and opens with the directory length, so the directory ends 20
  // bytes before the end of the file and starts `dir_len` bytes before that.
  const uint64_t dir_len = le64(file, file.size() - 20);
  const size_t dir_start = file.size() - 20 - dir_len;
  Bytes dir(file.begin() + dir_start, file.end() - 20);
  auto table = sstable::RangeSSTable::open(FileSlice::from(dir));
  EXPECT_TRUE(table.ok());
  std::vector<DirectoryEntry> entries;
  auto stream = table->stream();
  EXPECT_TRUE(stream.ok());
  while (stream->advance()) {
    entries.push_back({Bytes(stream->key().begin(), stream->key().end()), stream->value()});
  }
  // Checked after the loop so that a read error is not taken for the end of the directory.
  EXPECT_FALSE(stream->error());
  return entries;
}

// Builds the key by hand instead of calling column_directory_key, so the expected layout is stated
// independently of the writer. The type is part of the key because one name can have several
// columns.
OwnedBytes blob_of(const Bytes& file, std::string_view name, ColumnType type) {
  for (const DirectoryEntry& e : directory_of(file)) {
    Bytes key(name.begin(), name.end());
    key.push_back(0);
    key.push_back(static_cast<uint8_t>(type));
    if (e.key == key) return OwnedBytes(Bytes(file.begin() + e.range.start, file.begin() + e.range.end));
  }
  ADD_FAILURE() << "no column " << name;
  return OwnedBytes();
}

// A u64-based blob cut into its index and values parts.
struct U64Blob {
  Bytes index;
  std::vector<uint64_t> stored;
};
// The last four bytes give the index length n: the index is [0, n) and the values are [n, size -
// 4). Values are loaded as uint64_t whatever the column's type, so callers compare the stored
// form, not the value that was recorded.
U64Blob split_u64_blob(const OwnedBytes& blob) {
  const Bytes b(blob.as_span().begin(), blob.as_span().end());
  const uint32_t n = le32(b, b.size() - 4);
  U64Blob out{Bytes(b.begin(), b.begin() + n), {}};
  auto values = column_values::load_u64_based_column_values<uint64_t>(blob.slice(n, b.size() - 4));
  EXPECT_TRUE(values.ok());
  for (uint32_t i = 0; i < (*values)->num_vals(); ++i) out.stored.push_back((*values)->get_val(i));
  return out;
}

TEST(ColumnarFileTest, EmptyWriterWritesAnEmptyDirectoryAndTheFooter) {
  ColumnarWriter w;
  Bytes file = serialize(w, 3);
  // Stops here on a short file, where `file.size() - 20` would wrap around.
  ASSERT_GE(file.size(), 20u);
  EXPECT_EQ(le64(file, file.size() - 20), file.size() - 20);  // all of it is the directory
  // The last 12 bytes are three little-endian u32: 3 rows, version 2, then the magic 0x42777102
  // with its lowest byte first.
  EXPECT_EQ(Bytes(file.end() - 12, file.end()),
            (Bytes{0x03, 0, 0, 0, 0x02, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}));
  EXPECT_TRUE(directory_of(file).empty());
}

TEST(ColumnarFileTest, ColumnsAreWrittenInNameThenTypeOrder) {
  ColumnarWriter w;
  w.record_str(0, "b", "x");
  // 2^63 does not fit an i64, so the column is stored as U64 and its key ends in code 1; a small
  // value would have made it I64 with code 0.
  w.record_numerical(0, "a", N::u64(uint64_t{1} << 63));
  w.record_str(0, "a", "y");
  w.record_bool(0, "z", true);
  // The explicit length keeps the embedded zero byte; built from the bare literal, the name would
  // end at "c".
  std::string with_nul("c\0d", 3);
  w.record_bool(0, with_nul, true);
  Bytes file = serialize(w, 1);
  std::vector<DirectoryEntry> dir = directory_of(file);
  ASSERT_EQ(dir.size(), 4u);
  EXPECT_EQ(dir[0].key, (Bytes{0x61, 0x00, 0x01}));
  EXPECT_EQ(dir[1].key, (Bytes{0x61, 0x00, 0x04}));
  EXPECT_EQ(dir[2].key, (Bytes{0x62, 0x00, 0x04}));
  EXPECT_EQ(dir[3].key, (Bytes{0x7A, 0x00, 0x05}));
  // Blobs are back to back from offset 0; the column named "c\0d" left
  // nothing behind and has no entry.
  EXPECT_EQ(dir[0].range.start, 0u);
  for (size_t i = 1; i < dir.size(); ++i) EXPECT_EQ(dir[i].range.start, dir[i - 1].range.end);
  EXPECT_EQ(dir.back().range.end, file.size() - 20 - le64(file, file.size() - 20));
}

// The first index byte tells the cardinality: 0x00 full, 0x01 optional, 0x02 multivalued. "to8"
// has no gap while it is recorded, so it is still full when serialization starts; only there does
// last row 8 + 1 < 10 turn it optional. "none" has no value at all and becomes optional because
// there are rows to miss.
TEST(ColumnarFileTest, CardinalityAsWritten) {
  ColumnarWriter w;
  for (uint32_t row = 0; row < 10; ++row) w.record_bool(row, "all", true);
  for (uint32_t row = 0; row < 9; ++row) w.record_bool(row, "to8", true);
  w.record_column_type("none", ColumnType::kBool, false);
  Bytes file = serialize(w, 10);
  EXPECT_EQ(split_u64_blob(blob_of(file, "all", ColumnType::kBool)).index, (Bytes{0x00}));
  EXPECT_EQ(split_u64_blob(blob_of(file, "to8", ColumnType::kBool)).index[0], 0x01);
  U64Blob none = split_u64_blob(blob_of(file, "none", ColumnType::kBool));
  EXPECT_EQ(none.index[0], 0x01);
  EXPECT_TRUE(none.stored.empty());

  // With zero rows nothing is missing, so a column without values stays full. For "s" only the
  // success of serialize is checked.
  ColumnarWriter no_rows;
  no_rows.record_column_type("none", ColumnType::kU64, false);
  no_rows.record_column_type("s", ColumnType::kStr, false);
  Bytes empty = serialize(no_rows, 0);
  U64Blob u = split_u64_blob(blob_of(empty, "none", ColumnType::kU64));
  EXPECT_EQ(u.index, (Bytes{0x00}));
  EXPECT_TRUE(u.stored.empty());
}

TEST(ColumnarFileTest, StoredValuesKeepTheValueOrder) {
  ColumnarWriter w;
  const std::vector<double> floats = {-0.0, 0.0, -1.5, 2.0};
  for (uint32_t row = 0; row < floats.size(); ++row) w.record_numerical(row, "f", N::f64(floats[row]));
  // -1 rules out U64, and the later u64 5 is below the i64 maximum, so the column stays I64.
  w.record_numerical(0, "i", N::i64(-1));
  w.record_numerical(1, "i", N::i64(0));
  w.record_numerical(2, "i", N::i64(INT64_MIN));
  w.record_numerical(3, "i", N::u64(5));  // brought to I64
  w.record_datetime(0, "t", -1);
  w.record_numerical(0, "u", N::u64(UINT64_MAX));
  w.record_numerical(1, "u", N::i64(3));  // brought to U64
  Bytes file = serialize(w, 4);
  // Negative floats have all their bits inverted, the others only their sign bit set, so unsigned
  // order follows numeric order. -1.5 is 0xBFF8'0000'0000'0000 and becomes 0x4007'FFFF'FFFF'FFFF;
  // -0.0 lands just below 0.0.
  EXPECT_EQ(split_u64_blob(blob_of(file, "f", ColumnType::kF64)).stored,
            (std::vector<uint64_t>{0x7FFF'FFFF'FFFF'FFFF, 0x8000'0000'0000'0000,
                                   0x4007'FFFF'FFFF'FFFF, 0xC000'0000'0000'0000}));
  // Flipping the sign bit moves INT64_MIN to 0 and 0 to 2^63, so -1 is stored just below 2^63. The
  // datetime below is mapped the same way.
  EXPECT_EQ(split_u64_blob(blob_of(file, "i", ColumnType::kI64)).stored,
            (std::vector<uint64_t>{0x7FFF'FFFF'FFFF'FFFF, 0x8000'0000'0000'0000, 0,
                                   0x8000'0000'0000'0005}));
  EXPECT_EQ(split_u64_blob(blob_of(file, "t", ColumnType::kDateTime)).stored,
            (std::vector<uint64_t>{0x7FFF'FFFF'FFFF'FFFF}));
  // Unsigned values are stored unchanged. UINT64_MAX rules out I64, while the non-negative i64 3
  // leaves U64 possible.
  EXPECT_EQ(split_u64_blob(blob_of(file, "u", ColumnType::kU64)).stored,
            (std::vector<uint64_t>{UINT64_MAX, 3}));
}

// A str column's blob: the dictionary's terms in file order, then the
// stored ordinals (the dictionary's length comes last).
struct StrBlob {
  std::vector<std::string> terms;
  std::vector<uint64_t> ordinals;
};

// The last u32 is the dictionary length d, and the dictionary is [0, d). What follows, without
// that u32, is itself a numerical blob ending in its own index length, so split_u64_blob can cut
// it. The early returns keep a failed open from being dereferenced.
StrBlob read_str_blob(const Bytes& file, const char* name) {
  StrBlob out;
  OwnedBytes blob = blob_of(file, name, ColumnType::kStr);
  const Bytes b(blob.as_span().begin(), blob.as_span().end());
  const uint32_t d = le32(b, b.size() - 4);
  auto dict = sstable::VoidSSTable::open(FileSlice::from(Bytes(b.begin(), b.begin() + d)));
  EXPECT_TRUE(dict.ok()) << name;
  if (!dict.ok()) return out;
  auto stream = dict->stream();
  EXPECT_TRUE(stream.ok()) << name;
  if (!stream.ok()) return out;
  while (stream->advance()) out.terms.emplace_back(stream->key().begin(), stream->key().end());
  out.ordinals = split_u64_blob(blob.slice(d, b.size() - 4)).stored;
  return out;
}

TEST(ColumnarFileTest, StrBlobsStoreSortedOrdinals) {
  ColumnarWriter w;
  w.record_str(0, "s", "y");
  w.record_str(1, "s", "xy");
  w.record_str(2, "s", "x");
  // Only "sorted" is declared up front; "unsorted" comes into being with its first value and keeps
  // the order of recording.
  w.record_column_type("sorted", ColumnType::kStr, true);
  for (const char* name : {"sorted", "unsorted"}) {
    w.record_str(0, name, "x");  // x first so that y gets id 1 and ordinal 1
    w.record_str(1, name, "y");
    w.record_str(1, name, "x");
    w.record_str(1, name, "y");
  }
  Bytes file = serialize(w, 3);

  const StrBlob s = read_str_blob(file, "s");
  EXPECT_EQ(s.terms, (std::vector<std::string>{"x", "xy", "y"}));
  // Arrival ids are y 0, xy 1, x 2, but the stored ordinals are positions in the sorted
  // dictionary: y 2, xy 1, x 0.
  EXPECT_EQ(s.ordinals, (std::vector<uint64_t>{2, 1, 0}));
  // Row 1 received y, x, y, which is 1, 0, 1, and is stored as 0, 1, 1. Sorting stays within a
  // row, so the leading 0 of row 0 does not move.
  EXPECT_EQ(read_str_blob(file, "sorted").ordinals, (std::vector<uint64_t>{0, 0, 1, 1}));
  EXPECT_EQ(read_str_blob(file, "unsorted").ordinals, (std::vector<uint64_t>{0, 1, 0, 1}));
}

TEST(ColumnarFileTest, StrDictionaryIsInByteOrderForTermsSharingTheirFirstEightBytes) {
  using namespace std::string_literals;
  // Recorded in this order, one row each; the dictionary sorts by every byte
  // (terms tying on their first eight bytes, shorter than eight, holding 0x00
  // or 0xFF), and each row keeps the ordinal of its own term.
  const std::vector<std::string> rows = {"abcdefgh-z"s, "abcdefgh"s,   "abcdefgh\0"s, "ab"s,
                                         "abcdefgh-a"s, "\xff\xff"s, "abcdefgi"s,   "abcdefgh-\xff"s,
                                         "a\0"s,       "a"s};
  ColumnarWriter w;
  for (uint32_t row = 0; row < rows.size(); ++row) w.record_str(row, "s", rows[row]);
  Bytes file = serialize(w, static_cast<uint32_t>(rows.size()));

  const StrBlob s = read_str_blob(file, "s");
  std::vector<std::string> expected = rows;
  std::sort(expected.begin(), expected.end());  // std::string orders bytes as unsigned
  EXPECT_EQ(s.terms, expected);
  ASSERT_EQ(s.ordinals.size(), rows.size());
  // Each row has one value, so the row number also indexes the ordinals. For example, "abcdefgh"
  // followed by a zero byte is row 2 and sorts fifth, after "abcdefgh" itself, so its ordinal is
  // 4. `at` throws on an ordinal outside the dictionary instead of reading past it.
  for (size_t row = 0; row < rows.size(); ++row) EXPECT_EQ(s.terms.at(s.ordinals[row]), rows[row]) << row;
}

TEST(ColumnarFileTest, StrColumnWithoutValuesHasAnEmptyDictionary) {
  ColumnarWriter w;
  w.record_column_type("s", ColumnType::kStr, false);
  Bytes file = serialize(w, 4);
  OwnedBytes blob = blob_of(file, "s", ColumnType::kStr);
  const Bytes b(blob.as_span().begin(), blob.as_span().end());
  const uint32_t d = le32(b, b.size() - 4);
  auto dict = sstable::VoidSSTable::open(FileSlice::from(Bytes(b.begin(), b.begin() + d)));
  ASSERT_TRUE(dict.ok());
  // The dictionary is still written as a table that opens, with no terms in it.
  EXPECT_EQ(dict->num_terms(), 0u);
  U64Blob ordinals = split_u64_blob(blob.slice(d, b.size() - 4));
  // Optional, because none of the 4 rows has a value.
  EXPECT_EQ(ordinals.index[0], 0x01);
  EXPECT_TRUE(ordinals.stored.empty());
}

TEST(ColumnarFileTest, MultivaluedIndexBuilderListsRowsWithValues) {
  MultivaluedIndexBuilder builder;
  builder.record_row(0);
  builder.record_value();
  builder.record_row(1);  // a row marker without values is not listed
  builder.record_row(2);
  builder.record_value();
  builder.record_value();
  // finish must run before the offsets are read: it appends the total, 3, which closes the last
  // row's range. Row 0 then owns values [0, 1) and row 2 owns [1, 3).
  column_index::SerializableMultivalueIndex index = builder.finish(10);
  EXPECT_EQ(std::vector<uint32_t>(builder.rows_with_values().begin(), builder.rows_with_values().end()),
            (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(std::vector<uint32_t>(builder.start_offsets().begin(), builder.start_offsets().end()),
            (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(index.doc_ids_with_values.num_rows, 10u);
}

TEST(ColumnarFileTest, MultivaluedBoolColumn) {
  ColumnarWriter w;
  w.record_bool(0, "b", true);
  w.record_bool(2, "b", false);
  // A second value for the last row is what makes the column multivalued; skipping row 1 had only
  // made it optional.
  w.record_bool(2, "b", false);
  Bytes file = serialize(w, 10);
  OwnedBytes blob = blob_of(file, "b", ColumnType::kBool);
  U64Blob parts = split_u64_blob(blob);
  EXPECT_EQ(parts.index[0], 0x02);
  EXPECT_EQ(parts.stored, (std::vector<uint64_t>{1, 0, 0}));
  auto column = reader::open_dynamic_column(blob, ColumnType::kBool, 2, 10);
  ASSERT_TRUE(column.ok()) << column.error().to_string();
  const column_index::ColumnIndex& index = column->column_index();
  // Reads the same blob back through the reader: the three stored values are split as [0, 1) for
  // row 0 and [1, 3) for row 2, with nothing for row 1.
  EXPECT_EQ(index.value_row_ids(0), (column_index::RowRange{0, 1}));
  EXPECT_TRUE(index.value_row_ids(1).empty());
  EXPECT_EQ(index.value_row_ids(2), (column_index::RowRange{1, 3}));
}

TEST(ColumnarFileTest, IpAddrValues) {
  using column_values::u128;
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  std::array<uint8_t, 16> high{};
  high[0] = 0x80;
  struct Case {
    const char* name;
    std::vector<std::array<uint8_t, 16>> values;  // one per row
    uint8_t header_count;                         // VInt of the count, one byte here
    u128 min, max;
  };
  // As numbers with the first octet most significant, `loopback` is 1 and `high` is 2^127. The
  // one-byte counts are 0x80 plus the count, so three values give 0x83. The last case records the
  // larger address first, so min and max cannot simply be the first and last value.
  const std::vector<Case> cases = {
      {"one address in three rows", {loopback, loopback, loopback}, 0x83, 1, 1},
      {"no value", {}, 0x80, 0, 0},
      {"::1 and 0x80..", {high, loopback}, 0x82, 1, u128{1} << 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnarWriter w;
    // Declaring the column makes it exist in the case without values, where blob_of would
    // otherwise find no entry.
    w.record_column_type("ip", ColumnType::kIpAddr, false);
    for (uint32_t row = 0; row < c.values.size(); ++row) w.record_ip_addr(row, "ip", c.values[row]);
    Bytes file = serialize(w, 3);
    OwnedBytes blob = blob_of(file, "ip", ColumnType::kIpAddr);
    const Bytes b(blob.as_span().begin(), blob.as_span().end());
    const uint32_t n = le32(b, b.size() - 4);
    // Room for the two header bytes read below and the trailing u32.
    ASSERT_GE(b.size(), n + 6u);
    EXPECT_EQ(b[n], c.header_count);
    EXPECT_EQ(b[n + 1], 0x01);
    auto values = column_values::load_u128_based_column_values<u128>(blob.slice(n, b.size() - 4));
    ASSERT_TRUE(values.ok()) << values.error().to_string();
    EXPECT_EQ((*values)->num_vals(), c.values.size());
    EXPECT_TRUE((*values)->min_value() == c.min);
    EXPECT_TRUE((*values)->max_value() == c.max);
  }
}

}  // namespace
}  // namespace fulmex::columnar::writer
