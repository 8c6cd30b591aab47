/*
 * Checks datum decoding, its two text forms, the integer payload writer and the conversion by
 * column type. Tables pair raw bytes with expected texts or messages, and small helpers run the
 * decoder and fold failures into strings. One test cuts valid encodings at each length, to show
 * that the decoder reports missing bytes.
 */
#include "zedo_query_datatype/datum.h"

#include <gtest/gtest.h>

#include "zedo_query_datatype/test_support.h"

namespace zedo_query_datatype {
namespace {

using namespace testing;
using ColumnInfo = zedopb::protos::schema::ColumnInfo;

// The cursor is local, so bytes left over after the datum go unnoticed here.
Result<Datum> read(const ByteVec& b) {
  Bytes cur(b);
  return DatumDecoder::read_datum(cur);
}

// Puts a read failure and a text failure into the same string form, so one table column can expect
// either a text or an error.
std::string text_or_error(const Result<Datum>& d) {
  if (!d.ok()) return "error: " + d.error().message();
  auto t = d->to_string();
  return t.ok() ? *t : "error: " + t.error().message();
}

// `decimal` is where time and duration columns carry their fsp; left out, the column has none.
ColumnInfo column(FieldTypeTp tp, std::optional<int32_t> decimal = std::nullopt) {
  return ColumnInfo{static_cast<int32_t>(tp), std::nullopt, decimal};
}

TEST(Datum, ReadsEveryFlag) {
  // Some of the bytes worked out: flag 2 with 0x06 is a zigzag length of 3; flag 8 with 0x03 is
  // -2; flag 9 with 0xAC 0x02 is 44 + 2 × 128 = 300. In the flag 1 row the last byte, 0xFA, is
  // 0xFF minus the 5 padding bytes. The vector row has a little-endian count of 2, then 0x3F800000
  // for 1 and 0x40200000 for 2.5.
  struct Case {
    ByteVec bytes;
    std::string display;
    std::string text;
  } cases[] = {
      {{0}, "NULL", "error: invalid data type: can't convert NULL to string"},
      {{3, 0x80, 0, 0, 0, 0, 0, 0, 0x2A}, "I64(42)", "42"},
      {{3, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "I64(-1)", "-1"},
      {{4, 0, 0, 0, 0, 0, 0, 1, 0}, "U64(256)", "256"},
      {{5, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}, "F64(1)", "1"},
      {{5, 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "F64(-1)", "-1"},
      {{2, 0x06, 'a', 'b', 'c'}, "Bytes(\"abc\")", "abc"},
      {{2, 0x04, '\n', 0x01}, "Bytes(\"\\n\\001\")", "\n\x01"},
      {{1, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0xFA}, "Bytes(\"abc\")", "abc"},
      {{8, 0x03}, "I64(-2)", "-2"},
      {{9, 0xAC, 0x02}, "U64(300)", "300"},
      {{6, 4, 2, 0x73, 0xDD}, "Dec(-12.34)", "-12.34"},
      {{7, 0x80, 0, 0, 0, 0x3B, 0x9A, 0xCA, 0x01}, "Dur(00:00:01.000000)", "00:00:01.000000"},
      {json_datum(json_container({"a"}, {json_literal(1)}, true)), "Json({\"a\":true})", "{\"a\": true}"},
      {{20}, "VectorFloat32([])", "error: invalid data type: can't convert VectorFloat32([]) to string"},
      {{20, 2, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0x20, 0x40},
       "VectorFloat32([1,2.5])",
       "error: invalid data type: can't convert VectorFloat32([1,2.5]) to string"},
  };
  for (const auto& c : cases) {
    auto d = read(c.bytes);
    // ASSERT ends the test on a failed read, since the lines below dereference the result.
    ASSERT_TRUE(d.ok()) << c.display << ": " << d.error().message();
    EXPECT_EQ(d->display(), c.display);
    EXPECT_EQ(text_or_error(d), c.text);
  }
}

TEST(Datum, ReadFailures) {
  // Starts with the duration flag, so appending the payload makes a complete datum.
  ByteVec over_range{7};
  // One nanosecond above 838:59:59, which is 3,020,399 seconds.
  DatumPayloadEncoder::write_datum_payload_i64(over_range, 3'020'399'000'000'001);
  // The flag 2 rows fail in different ways: 0x05 is length -3, 0x08 is length 4 with three bytes
  // present, and 0x80 is a varint that never ends. Marker 0xF6 claims 9 padding bytes in a group
  // of 8. The count 0xFFFFFFFF asks for 17,179,869,180 bytes and must fail on the size comparison.
  // 0x7FC00000 is a NaN.
  struct Case {
    ByteVec bytes;
    std::string message;  // after the location prefix when `located`
    bool located;
  } cases[] = {
      {{}, "Codec: Io error: Unexpected EOF", true},
      {{3, 0x80, 0}, "Codec: Io error: Unexpected EOF", true},
      {{2, 0x05, 'a', 'b', 'c'}, "Codec: Io error: Unexpected EOF", true},
      {{2, 0x08, 'a', 'b', 'c'}, "Codec: Io error: Unexpected EOF", true},
      {{2, 0x80}, "Codec: Io error: Unexpected EOF", true},
      {{1, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0xF6}, "Codec: Data padding is incorrect", true},
      {over_range,
       "evaluation failed: Truncated incorrect NANOS value: '3020399000000001'", false},
      {{20, 1, 0}, "Codec: Io error: Unexpected EOF", true},
      {{20, 2, 0, 0, 0, 0, 0, 0x80, 0x3F}, "Codec: Io error: Unexpected EOF", true},
      {{20, 0xFF, 0xFF, 0xFF, 0xFF}, "Codec: Io error: Unexpected EOF", true},
      {{20, 1, 0, 0, 0, 0, 0, 0xC0, 0x7F}, "NaN not allowed in vector", true},
      {{10}, "Cant read json from empty bytes", true},
      {{11}, "invalid data type: unsupported data type `11`", false},
      {{255}, "invalid data type: unsupported data type `255`", false},
  };
  for (const auto& c : cases) {
    auto d = read(c.bytes);
    ASSERT_FALSE(d.ok()) << c.message;
    // Located errors begin with a prefix that is stripped before comparing; the others must match
    // in full.
    EXPECT_EQ(c.located ? after_location(d.error()) : d.error().message(), c.message);
  }
  // Reading succeeds because a Bytes datum may hold non-UTF-8 data; the failure comes from
  // to_string.
  EXPECT_EQ(read({2, 4, 0xFF, 0xFE})->to_string().error().message(), "encoding failed");
  EXPECT_EQ(read({2, 4, 0xFF, 0xFE})->to_string().error().kind(), ErrorKind::kEncoding);
}

TEST(Datum, EveryTruncationOfValidDatumsFails) {
  std::vector<ByteVec> valid = {
      {3, 0x80, 0, 0, 0, 0, 0, 0, 0x2A},
      {1, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0xFA},
      {2, 0x06, 'a', 'b', 'c'},
      {9, 0xAC, 0x02},
      {6, 4, 2, 0x73, 0xDD},
      {20, 1, 0, 0, 0, 0, 0, 0x80, 0x3F},
      json_datum(json_container({"a"}, {json_string("bc")}, true)),
  };
  for (const auto& v : valid) {
    // The whole encoding must read first, or the failures below would prove nothing about the cut.
    ASSERT_TRUE(read(v).ok());
    for (size_t n = 0; n < v.size(); ++n) {
      ByteVec cut(v.begin(), v.begin() + static_cast<ptrdiff_t>(n));
      // A vector flag alone is the empty vector.
      if (v[0] == 20 && n == 1) continue;
      // The cast prints the flag as a number; a uint8_t would be streamed as a character.
      EXPECT_FALSE(read(cut).ok()) << int(v[0]) << " cut at " << n;
    }
  }
}

TEST(Datum, PayloadEncoderIsTheIntPayload) {
  std::vector<uint8_t> out;
  DatumPayloadEncoder::write_datum_payload_i64(out, 1000);
  // 1000 is 0x03E8, and the leading 0x80 is the flipped sign bit. The payload has no flag, so flag
  // 3 is put in front before it is read back.
  EXPECT_EQ(out, (ByteVec{0x80, 0, 0, 0, 0, 0, 0x03, 0xE8}));
  ByteVec d{3};
  d.insert(d.end(), out.begin(), out.end());
  EXPECT_EQ(read(d)->as<int64_t>(), 1000);
}

TEST(Datum, UnflattenByColumnType) {
  EvalContext ctx;
  auto f = unflatten(ctx, Datum::f64(0.1), column(FieldTypeTp::Float));
  ASSERT_TRUE(f.ok());
  // This is the binary32 value nearest to 0.1, written out as a double; the Double column below
  // keeps 0.1.
  EXPECT_EQ(*f->to_string(), "0.10000000149011612");
  EXPECT_EQ(*unflatten(ctx, Datum::f64(0.1), column(FieldTypeTp::Double))->to_string(), "0.1");

  // The last argument is in microseconds, so fsp 3 shows it as .120.
  uint64_t p = pack_time(2024, 2, 29, 13, 5, 9, 120000);
  EXPECT_EQ(*unflatten(ctx, Datum::u64(p), column(FieldTypeTp::DateTime, 3))->to_string(),
            "2024-02-29 13:05:09.120");
  EXPECT_EQ(*unflatten(ctx, Datum::u64(p), column(FieldTypeTp::Date, 3))->to_string(), "2024-02-29");
  EXPECT_EQ(unflatten(ctx, Datum::u64(p), column(FieldTypeTp::Timestamp, 7)).error().message(),
            "invalid data type: Invalid fsp 7");

  auto dur = unflatten(ctx, Datum::dur(Duration{1'500'000'000, 6}), column(FieldTypeTp::Duration, 0));
  EXPECT_EQ(*dur->to_string(), "00:00:02");
  // 255 counts as no fsp and so rounds like 0, while 7 below is refused.
  EXPECT_EQ(*unflatten(ctx, Datum::dur(Duration{1'500'000'000, 6}), column(FieldTypeTp::Duration, 255))
                 ->to_string(),
            "00:00:02");
  EXPECT_EQ(unflatten(ctx, Datum::dur(Duration{1, 6}), column(FieldTypeTp::Duration, 7)).error().message(),
            "invalid data type: Invalid fsp 7");

  for (FieldTypeTp tp : {FieldTypeTp::Enum, FieldTypeTp::Set, FieldTypeTp::Bit}) {
    auto e = unflatten(ctx, Datum::u64(1), column(tp));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(after_location(e.error()),
              "unflatten field type " + std::string(field_type_name(tp)) + " is not supported yet.");
  }
  // Null datums, columns without a type and other codes pass unchanged.
  EXPECT_EQ(unflatten(ctx, Datum::null(), column(FieldTypeTp::Enum))->kind(), Datum::Kind::Null);
  EXPECT_EQ(unflatten(ctx, Datum::u64(7), ColumnInfo{})->as<uint64_t>(), 7u);
  // 17 is a code unflatten has no case for, so the datum comes back as it was.
  EXPECT_EQ(unflatten(ctx, Datum::u64(7), ColumnInfo{17, {}, {}})->as<uint64_t>(), 7u);
  EXPECT_EQ(unflatten(ctx, Datum::u64(7), column(FieldTypeTp::ZeDoVectorFloat32))->as<uint64_t>(), 7u);
}

TEST(Datum, DisplayOfTheRemainingVariants) {
  EXPECT_EQ(Datum::min().display(), "MIN");
  EXPECT_EQ(Datum::max().display(), "MAX");
  EXPECT_EQ(Datum::enum_value({"red", 1}).display(), "Enum(red)");
  // Value 3 sets bits 0 and 1 and so selects both names; value 2 below selects the second alone.
  EXPECT_EQ(Datum::set_value({"ab", {0, 1}, 3}).display(), "Set(a,b)");
  EXPECT_EQ(*Datum::set_value({"ab", {0, 1}, 2}).to_string(), "b");
  EXPECT_EQ(Datum::time(Time()).display(), "Time(0000-00-00 00:00:00)");
  EXPECT_EQ(Datum::max().to_string().error().message(), "invalid data type: can't convert MAX to string");
}

}  // namespace
}  // namespace zedo_query_datatype
