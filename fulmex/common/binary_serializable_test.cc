/*
 * Checks the binary forms from three sides: exact bytes, round trips, and failures of the reader
 * or writer. Two helpers carry the first two: one serializes a value and compares the length with
 * num_bytes, and the other builds on it to read the value back. The failure tests use truncated
 * input, an absurd list count and a writer that gives up partway.
 */
#include "fulmex/common/binary_serializable.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace fulmex::common {
namespace {

using Bytes = std::vector<uint8_t>;

// Every value passed through here also has its num_bytes result held against the length really
// written.
template <typename T>
Bytes bytes_of(const T& value) {
  VecWriter w;
  EXPECT_TRUE(serialize(value, w).ok());
  EXPECT_EQ(num_bytes(value), w.bytes().size());
  return std::move(w).take();
}

template <typename T>
T round_trip(const T& value) {
  Bytes b = bytes_of(value);
  SliceReader r(b);
  IoResult<T> got = deserialize<T>(r);
  EXPECT_TRUE(got.ok());
  // Leftover input would mean that the reading side consumed less than the writing side produced.
  EXPECT_TRUE(r.remaining().empty());
  return std::move(got).value();
}

TEST(BinarySerializableTest, FixedWidthValuesAreLittleEndianWithoutPadding) {
  EXPECT_EQ(bytes_of(uint8_t{0xAB}), (Bytes{0xAB}));
  EXPECT_EQ(bytes_of(uint32_t{0x01020304}), (Bytes{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(bytes_of(uint64_t{0x0102030405060708}),
            (Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(bytes_of(int64_t{-2}), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // 1.0 is 0x3FF0000000000000.
  EXPECT_EQ(bytes_of(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(bytes_of(std::pair<uint8_t, uint32_t>{1, 2}), (Bytes{0x01, 0x02, 0, 0, 0}));
}

TEST(BinarySerializableTest, ListsAreAVIntCountThenTheElements) {
  // The last byte of a VInt has its high bit set, so a count of 0 is 0x80 and a count of 2 is
  // 0x82.
  EXPECT_EQ(bytes_of(std::vector<uint32_t>{}), (Bytes{0x80}));
  EXPECT_EQ(bytes_of(std::vector<uint32_t>{5, 6}), (Bytes{0x82, 5, 0, 0, 0, 6, 0, 0, 0}));
  std::vector<uint8_t> long_list(200, 7);
  Bytes b = bytes_of(long_list);
  // Two count bytes and 200 elements of one byte each.
  ASSERT_EQ(b.size(), 202u);
  EXPECT_EQ(b[0], 0x48);  // 200 = 0x48 + 1 * 128
  EXPECT_EQ(b[1], 0x81);
}

TEST(BinarySerializableTest, ValuesRoundTrip) {
  EXPECT_EQ(round_trip(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(round_trip(std::numeric_limits<int64_t>::min()), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(round_trip(-0.5), -0.5);
  using Nested = std::vector<std::pair<VInt, std::vector<uint64_t>>>;
  Nested n = {{VInt{300}, {1, 2, 3}}, {VInt{0}, {}}};
  Nested got = round_trip(n);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first.value, 300u);
  EXPECT_EQ(got[0].second, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(got[1].second.empty());
  EXPECT_TRUE(round_trip(VIntU128{~u128{0}}).value == ~u128{0});
}

TEST(BinarySerializableTest, NumBytesMatchesSerializedLengthForVIntSizes) {
  for (unsigned shift = 0; shift < 64; ++shift) {
    uint64_t v = uint64_t{1} << shift;
    EXPECT_EQ(num_bytes(VInt{v}), VInt::encoded_len(v));
    // The leading 1 is the count byte of a two-element list. Taking v - 1 as well tests both sides
    // of each length step, such as 127 in one byte and 128 in two.
    EXPECT_EQ(num_bytes(std::vector<VInt>{VInt{v}, VInt{v - 1}}),
              1 + VInt::encoded_len(v) + VInt::encoded_len(v - 1));
  }
}

TEST(BinarySerializableTest, ShortInputIsUnexpectedEof) {
  const Bytes three = {1, 2, 3};
  SliceReader r(three);
  IoResult<uint32_t> v = deserialize<uint32_t>(r);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), IoError::Kind::kUnexpectedEof);
  EXPECT_EQ(v.error().to_string(), "failed to fill whole buffer");
}

TEST(BinarySerializableTest, CorruptListCountFailsInsteadOfAllocating) {
  // A count of 2^62 followed by a single element.
  Bytes in(8, 0x00);
  // The eight bytes before this one carry 7 bits each, so this one starts at bit 56: 0x40 lands on
  // bit 62, and 0x80 ends the VInt.
  in.push_back(0x80 | 0x40);
  in.push_back(0x05);
  SliceReader r(in);
  IoResult<std::vector<uint8_t>> v = deserialize<std::vector<uint8_t>>(r);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), IoError::Kind::kUnexpectedEof);
}

// Stops accepting after `budget` bytes and then reports an error.
class BrokenWriter final : public Write {
 public:
  explicit BrokenWriter(size_t budget) : budget_(budget) {}
  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    if (budget_ == 0) return IoError(IoError::Kind::kOther, "disk on fire");
    // Accepts part of the bytes when the budget is short, so the error appears only on the next
    // call.
    size_t n = std::min(budget_, bytes.size());
    budget_ -= n;
    return n;
  }
  IoResult<void> flush() override { return {}; }

 private:
  size_t budget_;
};

TEST(BinarySerializableTest, WriterErrorIsReturnedUnchanged) {
  // The whole list takes 1 + 8 + 8 = 17 bytes. The budgets stop it at the count, two bytes into
  // the first element, and exactly between the elements.
  for (size_t budget : {size_t{0}, size_t{3}, size_t{9}}) {
    BrokenWriter w(budget);
    IoResult<void> r = serialize(std::vector<uint64_t>{1, 2}, w);
    ASSERT_FALSE(r.ok()) << budget;
    EXPECT_EQ(r.error(), IoError(IoError::Kind::kOther, "disk on fire"));
  }
}

}  // namespace
}  // namespace fulmex::common
