/*
 * Builds columnar files in memory, opens them and checks what the reader lists, reads and refuses.
 * Most files come from ColumnarWriter; those it would not produce are put together with
 * ColumnarSerializer. The damage tests start from one good file with eight columns, cut it or flip
 * its bytes, and read whatever still opens: there a returned error is a pass, and only a crash or
 * a sanitizer report is a failure. The other tests pin exact results, among them several error
 * texts word for word.
 */
#include "fulmex/columnar/reader/columnar_reader.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/columnar/writer/column_serializers.h"
#include "fulmex/columnar/writer/columnar_serializer.h"
#include "fulmex/columnar/writer/columnar_writer.h"
#include "fulmex/columnar/writer/operation_log.h"

namespace fulmex::columnar::reader {
namespace {

using Bytes = std::vector<uint8_t>;
using N = NumericalValue;
using ownedbytes::FileSlice;
using writer::ColumnarWriter;

// A failed write is reported but does not stop the caller, which then gets whatever bytes were
// written. The inner check keeps error() from being called on a good result.
Bytes serialize(ColumnarWriter& w, uint32_t num_rows) {
  common::VecWriter out;
  auto r = w.serialize(num_rows, out);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return std::move(out).take();
}

common::IoResult<ColumnarReader> open(const Bytes& file) {
  return ColumnarReader::open_inner(FileSlice::from(file));
}

// A numerical blob written straight from values, one per row.
Bytes numerical_log(const std::vector<NumericalValue>& values) {
  Bytes log;
  for (uint32_t row = 0; row < values.size(); ++row) {
    // Each row gets one marker followed by one value, so the log has no empty or multi-valued row.
    // That is what lets the listing test declare its columns as kFull.
    auto marker = writer::encode_new_row(row);
    auto value = writer::encode_numerical_value(values[row]);
    log.insert(log.end(), marker.span().begin(), marker.span().end());
    log.insert(log.end(), value.span().begin(), value.span().end());
  }
  return log;
}

TEST(ColumnarReaderTest, FooterVersionAndMagic) {
  ColumnarWriter w;
  w.record_numerical(0, "n", N::u64(1));
  const Bytes file = serialize(w, 1);
  struct Case {
    uint32_t version;
    uint32_t magic;
    bool opens;
  };
  // Both supported versions, their neighbours 0 and 3, a magic that is off by one, and the right
  // magic with its four bytes reversed.
  const std::vector<Case> cases = {{2, 0x42777102, true},  {1, 0x42777102, true},
                                   {0, 0x42777102, false}, {3, 0x42777102, false},
                                   {2, 0x42777103, false}, {2, 0x02717742, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " " << c.magic);
    Bytes patched = file;
    // The version and the magic are the last two 4-byte fields of the file, at 8 and 4 bytes from
    // its end. The rest stays as written, so the outcome depends on these two fields alone.
    std::memcpy(patched.data() + patched.size() - 8, &c.version, 4);
    std::memcpy(patched.data() + patched.size() - 4, &c.magic, 4);
    auto reader = open(patched);
    // Must stop the test on a mismatch: the branches below call error() or read the reader on the
    // strength of c.opens.
    ASSERT_EQ(reader.ok(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(reader.error().kind(), common::IoError::Kind::kInvalidData);
      EXPECT_EQ(reader.error().to_string(), "Invalid data");
    } else {
      EXPECT_EQ(reader->format_version(), c.version);
      EXPECT_EQ(reader->num_rows(), 1u);
    }
  }
}

TEST(ColumnarReaderTest, ListingByNameThenType) {
  // The writer keeps one numerical column per name; a merged file may hold
  // two, so this one is written through the serializer.
  common::VecWriter out;
  {
    writer::SerializeBuffers buffers;
    writer::ColumnarSerializer serializer(out);
    const Bytes name = {'n'};
    struct Col {
      writer::ColumnType type;
      NumericalType numerical;
      std::vector<NumericalValue> values;
    };
    // Same name and same row count, so only the type code at the end of the directory key tells
    // the two columns apart. They are written in the order the listing is expected to give, I64
    // before F64.
    const std::vector<Col> cols = {{writer::ColumnType::kI64, NumericalType::kI64, {N::i64(-2), N::i64(5)}},
                                   {writer::ColumnType::kF64, NumericalType::kF64, {N::f64(0.5), N::f64(-1)}}};
    for (const Col& c : cols) {
      auto column_out = serializer.start_serialize_column(name, c.type);
      Bytes log = numerical_log(c.values);
      ASSERT_TRUE(writer::serialize_numerical_column(column_index::Cardinality::kFull, 2, c.numerical,
                                                     log, buffers, column_out)
                      .ok());
      // Each column is finalized before the next one starts, and the serializer comes last, with
      // the row count that goes into the footer.
      ASSERT_TRUE(column_out.finalize().ok());
    }
    ASSERT_TRUE(serializer.finalize(2).ok());
  }
  auto reader = open(out.bytes());
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  auto handles = reader->all_column_handles();
  ASSERT_TRUE(handles.ok());
  ASSERT_EQ(handles->size(), 2u);
  EXPECT_EQ((*handles)[0].name, "n");
  EXPECT_EQ((*handles)[0].handle.column_type(), writer::ColumnType::kI64);
  EXPECT_EQ((*handles)[1].name, "n");
  EXPECT_EQ((*handles)[1].handle.column_type(), writer::ColumnType::kF64);
  auto f = (*handles)[1].handle.open();
  ASSERT_TRUE(f.ok());
  // std::get throws when the variant holds another type, so this line also checks that the blob
  // opened as a column of doubles.
  const auto& column = std::get<Column<double>>(f->variant());
  EXPECT_EQ(column.first(0), 0.5);
  EXPECT_EQ(column.first(1), -1.0);
}

TEST(ColumnarReaderTest, UnknownColumnCodeAndBadNames) {
  common::VecWriter out;
  {
    writer::ColumnarSerializer serializer(out);
    const Bytes bad_name = {'a', 0xFF, 'b'};
    auto column_out = serializer.start_serialize_column(bad_name, writer::ColumnType::kBool);
    ASSERT_TRUE(column_out.finalize().ok());
    // 8 is the first code past the known types. The cast gets it into the directory, since no
    // enumerator has that value.
    auto coded = serializer.start_serialize_column(Bytes{'z'}, static_cast<writer::ColumnType>(8));
    ASSERT_TRUE(coded.finalize().ok());
    ASSERT_TRUE(serializer.finalize(0).ok());
  }
  // Opening succeeds because the type codes are not looked at until the columns are listed. The
  // listing then fails as a whole, although the entry before the bad one has a known code.
  auto reader = open(out.bytes());
  ASSERT_TRUE(reader.ok());
  auto handles = reader->all_column_handles();
  ASSERT_FALSE(handles.ok());
  EXPECT_EQ(handles.error().kind(), common::IoError::Kind::kInvalidData);
  EXPECT_EQ(handles.error().to_string(), "Unknown column code `8`");

  // A second file without the unknown code is needed to see the replaced name, because the listing
  // above gives no handles at all.
  common::VecWriter only_bad_name;
  {
    writer::ColumnarSerializer serializer(only_bad_name);
    auto column_out = serializer.start_serialize_column(Bytes{'a', 0xFF, 'b'}, writer::ColumnType::kBool);
    ASSERT_TRUE(column_out.finalize().ok());
    ASSERT_TRUE(serializer.finalize(0).ok());
  }
  auto named = open(only_bad_name.bytes())->all_column_handles();
  ASSERT_TRUE(named.ok());
  // The single byte 0xFF becomes the three bytes of U+FFFD. The literal is split because the b
  // would otherwise be read as one more hex digit of \xBD.
  EXPECT_EQ((*named)[0].name, "a\xEF\xBF\xBD" "b");
  // An empty blob is not a column: opening it fails instead of reading.
  EXPECT_FALSE((*named)[0].handle.open().ok());
}

TEST(ColumnarReaderTest, CoerceNumerical) {
  // This is 2^63 - 1, so kI64Max + 1 in the table is the smallest unsigned value that does not fit
  // a signed one.
  constexpr uint64_t kI64Max = 9'223'372'036'854'775'807ull;
  struct Case {
    const char* name;
    writer::ColumnType declared;
    std::vector<NumericalValue> values;
    NumericalType target;
    bool converts;
  };
  // Integer columns convert when every value fits the target, which the cases probe on both sides
  // of each limit. A column of doubles does not convert to an integer type, even when its one
  // value is the whole number 1.0.
  const std::vector<Case> cases = {
      {"U64 up to i64::MAX as I64", writer::ColumnType::kU64, {N::u64(3), N::u64(kI64Max)}, NumericalType::kI64, true},
      {"U64 2^63 as I64", writer::ColumnType::kU64, {N::u64(kI64Max + 1)}, NumericalType::kI64, false},
      {"I64 from 0 as U64", writer::ColumnType::kI64, {N::i64(0), N::i64(9)}, NumericalType::kU64, true},
      {"I64 below 0 as U64", writer::ColumnType::kI64, {N::i64(-1)}, NumericalType::kU64, false},
      {"I64 as F64", writer::ColumnType::kI64, {N::i64(-4), N::i64(6)}, NumericalType::kF64, true},
      {"U64 as F64", writer::ColumnType::kU64, {N::u64(4), N::u64(6)}, NumericalType::kF64, true},
      {"F64 as I64", writer::ColumnType::kF64, {N::f64(1.0)}, NumericalType::kI64, false},
      {"F64 as U64", writer::ColumnType::kF64, {N::f64(1.0)}, NumericalType::kU64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnarWriter w;
    w.record_column_type("n", c.declared, false);
    for (uint32_t row = 0; row < c.values.size(); ++row) w.record_numerical(row, "n", c.values[row]);
    auto reader = open(serialize(w, static_cast<uint32_t>(c.values.size())));
    ASSERT_TRUE(reader.ok());
    auto column = (*reader->all_column_handles())[0].handle.open();
    ASSERT_TRUE(column.ok());
    std::optional<DynamicColumn> coerced = column->coerce_numerical(c.target);
    ASSERT_EQ(coerced.has_value(), c.converts);
    // The cases that start from F64 end here, so the code below meets only signed and unsigned
    // values; as_u64() would throw on a double.
    if (!coerced) continue;
    EXPECT_EQ(coerced->column_type(), writer::numerical_column_type(c.target));
    for (uint32_t row = 0; row < c.values.size(); ++row) {
      const NumericalValue& v = c.values[row];
      // Comparing as doubles lets one check serve all three target types. It is coarse near the
      // top of the range: 2^63 - 1 rounds to 2^63 on both sides.
      double as_double = v.type() == NumericalType::kI64 ? static_cast<double>(v.as_i64())
                                                         : static_cast<double>(v.as_u64());
      std::visit(
          [&](const auto& col) {
            using C = std::decay_t<decltype(col)>;
            // The visitor is compiled for every type the variant can hold, and BytesColumn, for
            // one, has no first(). The branch must therefore be chosen at compile time.
            if constexpr (std::is_same_v<C, Column<int64_t>> || std::is_same_v<C, Column<uint64_t>> ||
                          std::is_same_v<C, Column<double>>) {
              EXPECT_EQ(static_cast<double>(*col.first(row)), as_double);
            } else {
              ADD_FAILURE() << "not numerical";
            }
          },
          coerced->variant());
    }
  }
}

// One file with a column of every type, for the damage tests below.
Bytes file_of_every_type() {
  ColumnarWriter w;
  std::array<uint8_t, 16> ip{};
  ip[15] = 7;
  // The columns differ in how many values a row has: "u" skips every third row, "ip" has a value
  // in one row of five, "s" has two in each row and the others have one. Damage thus meets several
  // kinds of column index.
  for (uint32_t row = 0; row < 40; ++row) {
    w.record_numerical(row, "i", N::i64(static_cast<int64_t>(row) - 20));
    if (row % 3) w.record_numerical(row, "u", N::u64(row * 1000));
    w.record_numerical(row, "f", N::f64(row * 0.25));
    w.record_bool(row, "b", row % 2 == 0);
    if (row % 5 == 0) w.record_ip_addr(row, "ip", ip);
    w.record_datetime(row, "t", row * 1'000'000'000LL);
    // Lengths 1 to 4 combined with seven letters give 28 different strings. Row 28 starts over
    // with the "a" of row 0, so the column has repeated terms even without the constant one below.
    w.record_str(row, "s", std::string(1 + row % 4, 'a' + row % 7));
    w.record_str(row, "s", "again");
    const uint8_t raw[] = {static_cast<uint8_t>(row), 0xFF};
    w.record_bytes(row, "y", raw);
    // Set after the row is recorded, so a recorded address carries the number of the row before
    // it: row 5 stores 4 in its first byte. Row 0 stores 0.
    ip[0] = static_cast<uint8_t>(row);
  }
  return serialize(w, 40);
}

// Opens, lists and reads every value of every column; any error is fine,
// a bad read is not (the sanitizer build checks). A damaged row count may
// claim billions of rows: the rows read stop a little past the real ones.
// Gives the number of columns that opened.
size_t read_everything(const Bytes& file) {
  // Stays 0 when the file does not open or its directory cannot be listed. A column that fails to
  // open is skipped, and the ones after it are still read.
  size_t opened = 0;
  auto reader = open(file);
  if (!reader.ok()) return opened;
  const uint32_t rows = std::min<uint32_t>(reader->num_rows(), 100);
  auto handles = reader->all_column_handles();
  if (!handles.ok()) return opened;
  for (const NamedColumnHandle& h : *handles) {
    auto column = h.handle.open();
    if (!column.ok()) continue;
    ++opened;
    std::visit(
        [&](const auto& col) {
          using C = std::decay_t<decltype(col)>;
          if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
            // The lambda names its return type as a reference, so the column is bound and not
            // copied. It lets text and byte columns share the reading code below.
            const BytesColumn& b = [&]() -> const BytesColumn& {
              if constexpr (std::is_same_v<C, StrColumn>) return col.bytes; else return col;
            }();
            std::vector<uint64_t> ords;
            std::vector<uint8_t> term;
            // The ordinals are gathered first and looked up afterwards. A damaged column may give
            // ordinals the dictionary lacks, and those are passed to the lookup as well, with its
            // result dropped.
            for (uint32_t row = 0; row < rows; ++row) b.term_ord_column.values_for_row(row, ords);
            for (uint64_t ord : ords) (void)b.ord_to_bytes(ord, term);
          } else {
            // The element type is taken from the column's values pointer, so this branch serves
            // every column that is not dictionary-encoded.
            std::vector<typename decltype(col.values)::element_type::ValueType> values;
            for (uint32_t row = 0; row < rows; ++row) col.values_for_row(row, values);
          }
        },
        column->variant());
  }
  return opened;
}

TEST(ColumnarReaderTest, CutFilesAreErrorsNeverBadReads) {
  const Bytes file = file_of_every_type();
  // Shows that the undamaged file opens completely, one column for each of the eight names.
  // Without it the loop below could pass on a file that never opened.
  ASSERT_EQ(read_everything(file), 8u);
  for (size_t len = 0; len < file.size(); ++len) {
    Bytes cut(file.begin(), file.begin() + len);
    read_everything(cut);
    // The same bytes under the original footer: the directory length then
    // points into blobs or before the start.
    if (len + 20 < file.size()) {
      // The condition above leaves out the cut at size - 20, where adding the footer would give
      // back the original file. For a file of 1000 bytes the longest cut here is 979, which makes
      // 999 bytes with the footer.
      cut.insert(cut.end(), file.end() - 20, file.end());
      read_everything(cut);
    }
  }
  // One byte less than the footer, the longest input that must be refused for its size alone.
  EXPECT_FALSE(open(Bytes(19, 0)).ok());
}

TEST(ColumnarReaderTest, FlippedBytesAreErrorsNeverBadReads) {
  const Bytes file = file_of_every_type();
  // Damage inside a blob mostly leaves the other columns readable, so the
  // damaged columns' values are read too, not only their errors.
  size_t opened = 0;
  for (size_t pos = 0; pos < file.size(); ++pos) {
    // The first mask changes only the lowest bit, which gives a value next to the right one; the
    // second inverts the whole byte.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0xFF}}) {
      Bytes damaged = file;
      damaged[pos] ^= flip;
      opened += read_everything(damaged);
    }
  }
  // Two flips per byte and eight columns would give 16 times the file size if nothing failed to
  // open. Asking for more than half of that shows that the loop really reads damaged columns and
  // does not just collect errors.
  EXPECT_GT(opened, file.size() * 8);
}

// An index that hands out value positions the values lack would make reads
// run past the column: opening refuses it.
TEST(ColumnarReaderTest, IndexMustMatchItsValues) {
  ColumnarWriter w;
  // The names tell the shape over three rows: "full" has one value in each, "opt" a single value
  // in row 1, and "multi" two values in row 0.
  for (uint32_t row = 0; row < 3; ++row) w.record_numerical(row, "full", N::u64(row));
  w.record_numerical(1, "opt", N::u64(4));
  w.record_numerical(0, "multi", N::u64(4));
  w.record_numerical(0, "multi", N::u64(5));
  auto reader = open(serialize(w, 3));
  ASSERT_TRUE(reader.ok());
  auto handles = reader->all_column_handles();
  ASSERT_TRUE(handles.ok());
  for (const NamedColumnHandle& h : *handles) {
    SCOPED_TRACE(h.name);
    // The raw blob is opened directly because a handle passes on the row count from its own file's
    // footer, and this test has to vary that count.
    auto blob = h.handle.file_slice().read_bytes();
    ASSERT_TRUE(blob.ok());
    EXPECT_TRUE(open_dynamic_column(*blob, h.handle.column_type(), 2, 3).ok());
    // A full index must cover exactly the rows; the others carry their
    // own counts, which a stranger row count does not change.
    const bool full = h.name == "full";
    // One row too many and one too few: the three values of "full" match neither 4 nor 2.
    EXPECT_EQ(open_dynamic_column(*blob, h.handle.column_type(), 2, 4).ok(), !full);
    EXPECT_EQ(open_dynamic_column(*blob, h.handle.column_type(), 2, 2).ok(), !full);
  }
}

TEST(ColumnarReaderTest, LengthsInTheFooterAndBlobsAreChecked) {
  const Bytes file = file_of_every_type();
  Bytes long_dir = file;
  const uint64_t too_long = file.size();
  // The directory length is the first field of the 20-byte footer. The size of the whole file is
  // more than the bytes before the footer, so it is too long whatever the file holds.
  std::memcpy(long_dir.data() + long_dir.size() - 20, &too_long, 8);
  auto r = open(long_dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), common::IoError::Kind::kInvalidData);

  struct Case {
    const char* name;
    Bytes blob;
    writer::ColumnType type;
  };
  const std::vector<Case> cases = {
      {"shorter than its length", {0x01, 0x00}, writer::ColumnType::kU64},
      {"index length past the blob", {0x00, 0x09, 0x00, 0x00, 0x00}, writer::ColumnType::kU64},
      {"dictionary length past the blob", {0x00, 0x09, 0x00, 0x00, 0x00}, writer::ColumnType::kStr},
      {"empty index", {0x00, 0x00, 0x00, 0x00}, writer::ColumnType::kBool},
      {"ip codec byte missing", {0x00, 0x80, 0x01, 0x00, 0x00, 0x00}, writer::ColumnType::kIpAddr},
      {"ip codec byte wrong", {0x00, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00}, writer::ColumnType::kIpAddr},
      {"ip count cut", {0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, writer::ColumnType::kIpAddr},
  };
  // Checks only that each blob is refused; the texts are checked further down.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto column = open_dynamic_column(ownedbytes::OwnedBytes(c.blob), c.type, 2, 1);
    EXPECT_FALSE(column.ok());
  }
  // From here on, blobs from the table are opened again with a row count of 0, and the whole error
  // text is compared. Rewording a message in the code that opens columns will therefore fail this
  // test.
  auto missing = open_dynamic_column(ownedbytes::OwnedBytes(Bytes{0x00, 0x80, 0x01, 0x00, 0x00, 0x00}),
                                     writer::ColumnType::kIpAddr, 2, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "failed to fill whole buffer");
  auto wrong = open_dynamic_column(ownedbytes::OwnedBytes(Bytes{0x00, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00}),
                                   writer::ColumnType::kIpAddr, 2, 0);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "Unknown code `2.`");
  auto cut = open_dynamic_column(ownedbytes::OwnedBytes(Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00}),
                                 writer::ColumnType::kIpAddr, 2, 0);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().to_string(), "Reach end of buffer while reading VInt");
  // The same bytes as the "empty index" case, opened here as kU64 where the table uses kBool.
  auto empty = open_dynamic_column(ownedbytes::OwnedBytes(Bytes{0x00, 0x00, 0x00, 0x00}),
                                   writer::ColumnType::kU64, 2, 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "Failed to deserialize column index. Empty buffer.");
}

}  // namespace
}  // namespace fulmex::columnar::reader
