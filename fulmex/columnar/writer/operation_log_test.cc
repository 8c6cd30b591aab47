/*
 * Pins the exact bytes of each operation encoding and feeds them to the decoders, so that neither
 * side can change the format alone. Row markers are decoded by themselves; values are decoded
 * behind a row marker through one shared helper. The last test goes the other way and gives the IP
 * decoder malformed logs, which must come back as errors.
 */
#include "fulmex/columnar/writer/operation_log.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/columnar/column_operation/column_operation.h"

namespace fulmex::columnar::writer {
namespace {

using Bytes = std::vector<uint8_t>;
using column_operation::ColumnOperation;
using column_operation::NewRow;

Bytes bytes_of(const EncodedOperation& op) { return Bytes(op.span().begin(), op.span().end()); }

// Every encoding must come back unchanged through the decoder the
// serializer uses.
template <typename Decoder, typename V>
V decode_single_value(const Bytes& encoded, auto&&... decoder_args) {
  // A marker for row 0 precedes the value, as in a real log. The third call must then report the
  // end, which shows that the payload length in the metadata covered the whole value and left no
  // bytes over.
  Bytes log = {0x00};
  log.insert(log.end(), encoded.begin(), encoded.end());
  Decoder decoder(log, decoder_args...);
  auto first = decoder.next();
  EXPECT_TRUE(first.ok() && *first && std::holds_alternative<NewRow>(**first));
  auto second = decoder.next();
  EXPECT_TRUE(second.ok() && *second);
  auto end = decoder.next();
  EXPECT_TRUE(end.ok() && !*end);
  // Alternative 1 of the operation is the value; picking it by index works for whatever type V is.
  return std::get<1>(**second);
}

TEST(OperationLogTest, RowMarkersDropHighZeroBytes) {
  struct Case {
    uint32_t row;
    Bytes bytes;
  };
  // Only high zero bytes are dropped: 256 keeps its low 0x00 and takes two bytes, and 300 is 0x2C
  // + 1 * 256. Row 0 has no payload at all, so its marker is the lone byte 0x00.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {1, {0x01, 0x01}},
      {255, {0x01, 0xFF}},
      {256, {0x02, 0x00, 0x01}},
      {300, {0x02, 0x2C, 0x01}},
      {65'536, {0x03, 0x00, 0x00, 0x01}},
      {0xFFFFFFFF, {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(bytes_of(encode_new_row(c.row)), c.bytes);
    Bytes log = c.bytes;
    // Only a row marker is read here, so no value of the bool kind is needed.
    column_operation::BoolOperationDecoder decoder(log);
    auto op = decoder.next();
    ASSERT_TRUE(op.ok() && *op);
    EXPECT_EQ(std::get<NewRow>(**op).row_id, c.row);
  }
}

TEST(OperationLogTest, NumericalValuesMatchTheDecoder) {
  struct Case {
    const char* name;
    NumericalValue value;
    Bytes bytes;
  };
  // The length in the metadata includes the type byte, so U64 5 gives 0x40 | 2 and a full
  // eight-byte number 0x40 | 9 = 0x49. Zigzag maps -1 to 1, 1 to 2, INT64_MAX to 2^64 - 2 and
  // INT64_MIN to 2^64 - 1, so small negative numbers stay short. The two F64 zeros differ only in
  // the sign bit, seen as 0x80 in the last byte.
  const std::vector<Case> cases = {
      {"U64 5", NumericalValue::u64(5), {0x42, 0x01, 0x05}},
      {"U64 0", NumericalValue::u64(0), {0x41, 0x01}},
      {"U64 max", NumericalValue::u64(UINT64_MAX),
       {0x49, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"I64 -1", NumericalValue::i64(-1), {0x42, 0x00, 0x01}},
      {"I64 0", NumericalValue::i64(0), {0x41, 0x00}},
      {"I64 1", NumericalValue::i64(1), {0x42, 0x00, 0x02}},
      {"I64 min", NumericalValue::i64(INT64_MIN),
       {0x49, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"I64 max", NumericalValue::i64(INT64_MAX),
       {0x49, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"F64 1.0", NumericalValue::f64(1.0), {0x49, 0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"F64 0.0 keeps its 8 bytes", NumericalValue::f64(0.0), {0x49, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"F64 -0.0", NumericalValue::f64(-0.0), {0x49, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes encoded = bytes_of(encode_numerical_value(c.value));
    EXPECT_EQ(encoded, c.bytes);
    NumericalValue back =
        decode_single_value<column_operation::NumericalOperationDecoder, NumericalValue>(encoded);
    EXPECT_EQ(back, c.value);
  }
}

TEST(OperationLogTest, BoolTermIdAndIpValues) {
  EXPECT_EQ(bytes_of(encode_bool_value(true)), (Bytes{0x41, 0x01}));
  EXPECT_EQ(bytes_of(encode_bool_value(false)), (Bytes{0x41, 0x00}));
  EXPECT_TRUE((decode_single_value<column_operation::BoolOperationDecoder, bool>(
      bytes_of(encode_bool_value(true)))));
  EXPECT_FALSE((decode_single_value<column_operation::BoolOperationDecoder, bool>(
      bytes_of(encode_bool_value(false)))));

  struct TermCase {
    uint32_t id;
    Bytes bytes;
  };
  const std::vector<TermCase> terms = {{0, {0x40}},
                                       {7, {0x41, 0x07}},
                                       {256, {0x42, 0x00, 0x01}},
                                       {0x01020304, {0x44, 0x04, 0x03, 0x02, 0x01}}};
  for (const TermCase& c : terms) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(bytes_of(encode_term_id_value(c.id)), c.bytes);
    // An identity remap large enough for the id shows the id itself.
    std::vector<uint32_t> remap(c.id < 1000 ? c.id + 1 : 0);
    for (uint32_t i = 0; i < remap.size(); ++i) remap[i] = i;
    // Id 0x01020304 gets an empty remap, since an identity one would need over 16 million entries;
    // that id is checked by its bytes alone.
    if (!remap.empty()) {
      uint32_t back = decode_single_value<column_operation::DictionaryOperationDecoder, uint32_t>(
          c.bytes, std::span<const uint32_t>(remap));
      EXPECT_EQ(back, c.id);
    }
  }

  std::array<uint8_t, 16> addr{};
  // The octets run from 0xA0 to 0xAF, all different, so a swapped or shifted one would show.
  for (size_t i = 0; i < 16; ++i) addr[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes encoded = bytes_of(encode_ip_value(addr));
  ASSERT_EQ(encoded.size(), 17u);
  // 0x50 is the value kind 0x40 plus the payload length 16.
  EXPECT_EQ(encoded[0], 0x50);
  EXPECT_EQ(Bytes(encoded.begin() + 1, encoded.end()), Bytes(addr.begin(), addr.end()));
  EXPECT_EQ((decode_single_value<IpOperationDecoder, std::array<uint8_t, 16>>(encoded)), addr);
}

// Each log must fail on the first call. 0x50 announces 16 bytes but one follows; 0x42 has its two
// bytes, yet not the 16 an address needs; 0x05 announces a row id wider than uint32_t; and 0x80 is
// neither kind 0 nor kind 1.
TEST(OperationLogTest, BrokenIpLogsAreErrorsNotOverreads) {
  const std::vector<Bytes> logs = {
      {0x50, 0x01},                 // payload cut short
      {0x42, 0x01, 0x02},           // value of the wrong width
      {0x05, 1, 2, 3, 4, 5},        // row id of five bytes
      {0x80},                       // kind bits 2
  };
  for (const Bytes& log : logs) {
    IpOperationDecoder decoder(log);
    auto op = decoder.next();
    EXPECT_FALSE(op.ok());
  }
}

}  // namespace
}  // namespace fulmex::columnar::writer
