/*
 * Runs hand-written logs through the three decoders and compares the operations, or the failure,
 * with what the format prescribes. Well-formed logs are drained by decode_all, which collects
 * operations until the decoder reports the end. Broken logs get a single next() call, so their
 * fault has to sit in the first operation.
 */
#include "fulmex/columnar/column_operation/column_operation.h"

#include <vector>

#include <gtest/gtest.h>

namespace fulmex::columnar::column_operation {
namespace {

using Bytes = std::vector<uint8_t>;

// An error is reported through EXPECT and ends the loop, so the caller still compares the
// operations decoded before it. The loop ends on a finite log because each operation consumes at
// least its metadata byte.
template <typename Decoder, typename V>
std::vector<ColumnOperation<V>> decode_all(Decoder decoder) {
  std::vector<ColumnOperation<V>> ops;
  while (true) {
    auto next = decoder.next();
    EXPECT_TRUE(next.ok()) << (next.ok() ? "" : next.error().to_string());
    if (!next.ok() || !*next) return ops;
    ops.push_back(**next);
  }
}

TEST(ColumnOperationTest, BoolLogs) {
  // 0x00 is a new row without payload, row 0; 0x41 0x01 is a one-byte value, true; 0x02 opens a
  // two-byte row id, low byte first, 0x1234; 0x41 0x00 is false.
  Bytes log = {0x00, 0x41, 0x01, 0x02, 0x34, 0x12, 0x41, 0x00};
  auto ops = decode_all<BoolOperationDecoder, bool>(BoolOperationDecoder(log));
  std::vector<ColumnOperation<bool>> expected = {NewRow{0}, true, NewRow{0x1234}, false};
  EXPECT_EQ(ops, expected);
}

TEST(ColumnOperationTest, DictionaryLogsRemapIdsToSortedPositions) {
  // 0x40 is a value with no payload, which reads as id 0 and maps to 5. Ids 2 and 1 map to 7 and
  // 6, and the four bytes after 0x04 make row 0x01000001.
  Bytes log = {0x01, 0x07, 0x40, 0x41, 0x02, 0x04, 0x01, 0x00, 0x00, 0x01, 0x41, 0x01};
  std::vector<uint32_t> remap = {5, 6, 7};
  auto ops = decode_all<DictionaryOperationDecoder, uint32_t>(DictionaryOperationDecoder(log, remap));
  std::vector<ColumnOperation<uint32_t>> expected = {
      NewRow{7}, ColumnOperation<uint32_t>(std::in_place_index<1>, 5u),
      ColumnOperation<uint32_t>(std::in_place_index<1>, 7u), NewRow{0x01000001},
      ColumnOperation<uint32_t>(std::in_place_index<1>, 6u)};
  EXPECT_EQ(ops, expected);
}

TEST(ColumnOperationTest, NumericalLogs) {
  struct Case {
    const char* name;
    Bytes log;
    NumericalValue value;
  };
  // For the I64 minimum all 64 bits are set: shifted right that is 2^63 - 1, and the low bit flips
  // it to -2^63. The metadata byte 0x49 means a value of 9 bytes, type byte included.
  const std::vector<Case> cases = {
      {"I64 0 is the type byte alone", {0x41, 0x00}, NumericalValue::i64(0)},
      {"I64 -1 zigzags to 1", {0x42, 0x00, 0x01}, NumericalValue::i64(-1)},
      {"I64 1 zigzags to 2", {0x42, 0x00, 0x02}, NumericalValue::i64(1)},
      {"I64 min", {0x49, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       NumericalValue::i64(INT64_MIN)},
      {"U64 in two bytes", {0x43, 0x01, 0x34, 0x12}, NumericalValue::u64(0x1234)},
      {"F64 0.0 takes all 8 bytes", {0x49, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, NumericalValue::f64(0.0)},
      {"F64 -2.5", {0x49, 0x02, 0, 0, 0, 0, 0, 0, 0x04, 0xC0}, NumericalValue::f64(-2.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new row in front makes sure the value is decoded from the middle of a log, not only from
    // its start.
    Bytes log = {0x00};
    log.insert(log.end(), c.log.begin(), c.log.end());
    auto ops = decode_all<NumericalOperationDecoder, NumericalValue>(NumericalOperationDecoder(log));
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0], (ColumnOperation<NumericalValue>(NewRow{0})));
    EXPECT_EQ(ops[1], ColumnOperation<NumericalValue>(c.value));
  }
}

// Bytes no writer produces are an internal error, never a read past the log.
TEST(ColumnOperationTest, BrokenLogsAreReportedNotOverrun) {
  std::vector<uint32_t> remap = {0};
  auto fails = [&](const Bytes& log, int decoder) {
    if (decoder == 0) return !BoolOperationDecoder(log).next().ok();
    if (decoder == 1) return !DictionaryOperationDecoder(log, remap).next().ok();
    return !NumericalOperationDecoder(log).next().ok();
  };
  struct Case {
    const char* name;
    Bytes log;
    int decoder;  // 0 bool, 1 dictionary, 2 numerical
  };
  // Most of these frames are whole, so the payload checks have to refuse them: 0x4A announces 10
  // bytes and 10 follow. Only the first two fail in the framing, one on bit 7 and one because 0x43
  // announces 3 bytes where 1 is left.
  for (const Case& c : std::vector<Case>{
           {"bit 7 set", {0x80}, 0},
           {"payload past the end", {0x43, 0x01}, 2},
           {"row id of 5 bytes", {0x05, 1, 2, 3, 4, 5}, 0},
           {"empty bool", {0x40}, 0},
           {"numerical without type byte", {0x40}, 2},
           {"numerical of 10 bytes", {0x4A, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 2},
           {"numerical type 3", {0x41, 0x03}, 2},
           {"dictionary id outside the table", {0x41, 0x01}, 1},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails(c.log, c.decoder));
  }
  // The temporary bytes live until the end of this statement, long enough for next() to read the
  // span borrowed from them.
  auto error = BoolOperationDecoder(Bytes{0x80}).next();
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().kind(), common::IoError::Kind::kOther);
}

}  // namespace
}  // namespace fulmex::columnar::column_operation
