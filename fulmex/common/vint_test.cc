/*
 * Checks both variable-length codes against fixed bytes, through round trips and at their failure
 * edges. One table of values and encodings drives VInt's encoding and decoding tests, so both
 * directions are held to the same bytes. Decoding runs from a span, which must advance past
 * exactly the value, and from a reader, which must agree. The VIntU128 tests take VInt as their
 * reference below 2^64 and for cut-off input.
 */
#include "fulmex/common/vint.h"

#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/common/read.h"
#include "fulmex/common/vint_u128.h"
#include "fulmex/common/write.h"

namespace fulmex::common {
namespace {

using Bytes = std::vector<uint8_t>;

struct Case {
  uint64_t value;
  Bytes bytes;
};

// Built once, on the first call. Most values sit at a length change: 127 fits one group, 128 needs
// two. 300 is 2 * 128 + 44, so its bytes are 0x2C (44) and 0x82 (2 with the final bit).
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {0, {0x80}},
      {1, {0x81}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x00, 0x00, 0x81}},
      {(uint64_t{1} << 56) - 1, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}},
      {uint64_t{1} << 56, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81}},
      {(uint64_t{1} << 63) - 1, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}},
      {uint64_t{1} << 63, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81}},
      {std::numeric_limits<uint64_t>::max(),
       {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  return c;
}

TEST(VIntTest, EncodesTheKnownBytesByEveryPath) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.value);
    uint8_t buf[VInt::kMaxLen];
    size_t n = VInt::serialize_into(c.value, buf);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
    EXPECT_EQ(VInt::encoded_len(c.value), c.bytes.size());

    // The leading 0xAA shows that the encoding is appended and earlier content kept.
    Bytes vec = {0xAA};
    VInt::serialize_into_vec(c.value, vec);
    Bytes expected = {0xAA};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(vec, expected);

    VecWriter w;
    ASSERT_TRUE(VInt{c.value}.serialize(w).ok());
    EXPECT_EQ(w.bytes(), c.bytes);
  }
}

TEST(VIntTest, LengthChangesAtEverySevenBitBoundary) {
  // With k = 1 the edge is 128: 127 takes one byte, 128 two. k = 9 reaches 2^63, the first value
  // of ten bytes.
  for (unsigned k = 1; k <= 9; ++k) {
    uint64_t edge = uint64_t{1} << (7 * k);
    EXPECT_EQ(VInt::encoded_len(edge - 1), k) << k;
    EXPECT_EQ(VInt::encoded_len(edge), k + 1) << k;
  }
}

// Decoding takes a word-at-a-time path when 8 bytes are available and a
// byte loop otherwise; the trailing bytes must not leak into the value.
TEST(VIntTest, DecodesTheKnownBytesWithAndWithoutTrailingBytes) {
  for (const Case& c : cases()) {
    // A 0xFF filler looks like a final byte and 0x00 like a continuing one, so reading past the
    // true end would show. Nine extra bytes guarantee a full word; with none, encodings of 3 to 7
    // bytes take the byte loop.
    for (uint8_t filler : {uint8_t{0x00}, uint8_t{0xFF}}) {
      for (size_t extra : {size_t{0}, size_t{1}, size_t{9}}) {
        SCOPED_TRACE(testing::Message() << c.value << " extra " << extra << " filler " << int(filler));
        Bytes in = c.bytes;
        in.insert(in.end(), extra, filler);
        std::span<const uint8_t> rest(in);
        IoResult<uint64_t> v = VInt::deserialize_u64(rest);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(*v, c.value);
        EXPECT_EQ(rest.size(), extra);

        SliceReader reader(in);
        IoResult<VInt> r = VInt::deserialize(reader);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->value, c.value);
        EXPECT_EQ(reader.remaining().size(), extra);
      }
    }
  }
}

TEST(VIntTest, RoundTripsASequenceOfMixedSizes) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> values;
  Bytes buf;
  for (int i = 0; i < 5000; ++i) {
    // Shifting by 0 to 63 varies the bit width; unshifted 64-bit randoms would nearly all take
    // nine or ten bytes.
    uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    VInt::serialize_into_vec(v, buf);
  }
  // Values lie back to back, so one wrong length would misplace the decodes after it.
  std::span<const uint8_t> rest(buf);
  for (uint64_t v : values) {
    IoResult<uint64_t> got = VInt::deserialize_u64(rest);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(*got, v);
  }
  EXPECT_TRUE(rest.empty());
}

TEST(VIntTest, InputWithoutFinalByteIsInvalidData) {
  // Twelve bytes of 0x7F fill the 8-byte word without a final bit, so that input passes through
  // the word path into the byte loop before failing.
  const std::vector<Bytes> inputs = {{}, {0x00}, {0x00, 0x00}, Bytes(12, 0x7F)};
  for (const Bytes& in : inputs) {
    SCOPED_TRACE(in.size());
    std::span<const uint8_t> rest(in);
    IoResult<uint64_t> v = VInt::deserialize_u64(rest);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind(), IoError::Kind::kInvalidData);
    EXPECT_EQ(v.error().to_string(), "Reach end of buffer while reading VInt");
    EXPECT_EQ(rest.size(), in.size());

    SliceReader reader(in);
    IoResult<VInt> r = VInt::deserialize(reader);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), vint_end_of_buffer_error());
  }
}

TEST(VIntTest, OverlongEncodingIsConsumedWithoutReadingPastTheInput) {
  // The twelfth group would land at shift 77, past bit 63, so its 1 is dropped and the value stays
  // 0.
  Bytes in(11, 0x00);
  in.push_back(0x81);  // final byte of a 12-byte encoding
  std::span<const uint8_t> rest(in);
  IoResult<uint64_t> v = VInt::deserialize_u64(rest);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 0u);
  EXPECT_TRUE(rest.empty());
}

// Fails with a kind other than kInterrupted, which the decoder would retry forever here.
class FailingReader final : public Read {
 public:
  IoResult<size_t> read(std::span<uint8_t>) override {
    return IoError(IoError::Kind::kPermissionDenied, "no access");
  }
};

TEST(VIntTest, ReaderErrorIsPassedOnUnchanged) {
  FailingReader reader;
  IoResult<VInt> r = VInt::deserialize(reader);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), IoError(IoError::Kind::kPermissionDenied, "no access"));
}

TEST(VIntTest, DecodeU32KeepsLowBitsAndCountsBytes) {
  struct U32Case {
    Bytes in;
    uint32_t value;
    size_t used;
  };
  // In the five-byte rows the last group starts at bit 28: 0x8F adds 0xF there and completes 32
  // ones, while 0xF1 carries 0x71, of which only the low four bits fit.
  const std::vector<U32Case> table = {
      {{0x80}, 0, 1},
      // One and two bytes are decoded inline when the buffer holds two.
      {{0xFF, 0x00}, 0x7F, 1},
      {{0x2C, 0x82}, 300, 2},
      {{0x7F, 0xFF}, 0x3FFF, 2},
      {{0x2C, 0x82, 0x99}, 300, 2},
      {{0x00, 0x00, 0x81}, 1u << 14, 3},
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x8F}, 0xFFFFFFFFu, 5},
      // A fifth group above bit 31 is dropped.
      {{0x00, 0x00, 0x00, 0x00, 0xF1}, 0x10000000u, 5},
  };
  for (const U32Case& c : table) {
    VInt::Decoded32 d = VInt::decode_u32(c.in);
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.num_bytes, c.used);
  }
}

TEST(VIntDeathTest, DecodeU32WithoutFinalByteInFiveBytesAborts) {
  // The final byte is the sixth, one past the limit; the next two inputs simply run out.
  const Bytes six = {0x00, 0x00, 0x00, 0x00, 0x00, 0x81};
  EXPECT_DEATH(VInt::decode_u32(six), "Corrupted data\\. Invalid VInt 32");
  const Bytes short_input = {0x00, 0x00};
  EXPECT_DEATH(VInt::decode_u32(short_input), "Corrupted data\\. Invalid VInt 32");
  EXPECT_DEATH(VInt::decode_u32({}), "Corrupted data\\. Invalid VInt 32");
}

TEST(VIntU128Test, RoundTripsAndAgreesWithVIntBelow2To64) {
  const u128 max = ~u128{0};
  const std::vector<u128> values = {0, 127, 128, u128{1} << 63, ~uint64_t{0},
                                    u128{1} << 64, (u128{1} << 126) + 12345, max};
  for (u128 v : values) {
    VecWriter w;
    ASSERT_TRUE(VIntU128::serialize(v, w).ok());
    // Up to the largest 64-bit value VInt can hold the number too, so the encodings must match
    // byte for byte.
    if (v <= ~uint64_t{0}) {
      Bytes narrow;
      VInt::serialize_into_vec(static_cast<uint64_t>(v), narrow);
      EXPECT_EQ(w.bytes(), narrow);
    }
    std::span<const uint8_t> rest(w.bytes());
    IoResult<u128> got = VIntU128::deserialize_u128(rest);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got == v);
    EXPECT_TRUE(rest.empty());
  }
  VecWriter w;
  ASSERT_TRUE(VIntU128::serialize(max, w).ok());
  Bytes expected(18, 0x7F);
  expected.push_back(0x83);  // 128 = 18 * 7 + 2 bits left
  EXPECT_EQ(w.bytes(), expected);
}

TEST(VIntU128Test, CutOffInputFailsAsVIntDoes) {
  const Bytes in = {0x00, 0x00};
  std::span<const uint8_t> rest(in);
  IoResult<u128> got = VIntU128::deserialize_u128(rest);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), vint_end_of_buffer_error());
  // Span and reader go through separate loops, so both are checked.
  SliceReader reader(in);
  EXPECT_EQ(VIntU128::deserialize(reader).error(), vint_end_of_buffer_error());
}

}  // namespace
}  // namespace fulmex::common
