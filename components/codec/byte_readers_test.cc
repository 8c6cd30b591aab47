/*
 * Tests the decoders that work on raw byte spans: varints, memcomparable byte strings and the
 * cursor readers. The table tests state for each input either the result with its count of bytes
 * taken or the exact error text, so truncated input is told apart from corrupt input. The cursor
 * test reuses one cursor across calls, which shows how far each read moves it and that a failed
 * read leaves it in place.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "codec/byte_readers.h"
#include "codec/memcomparable.h"

namespace vorn::codec {
namespace {

using V = std::vector<uint8_t>;

V cat(std::initializer_list<V> parts) {
  V out;
  for (const V& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Parentheses are needed: V{n, b} would be read as a list of elements, not as n copies of b.
V rep(uint8_t b, size_t n) { return V(n, b); }

TEST(VarU64, DecodeTable) {
  constexpr uint64_t kMax = UINT64_MAX;
  // 0x96 0x01 gives 0x16 + (1 << 7) = 22 + 128 = 150. Inputs of ten bytes or more take a separate
  // path with a single length check, so 150 appears again with twelve bytes behind it. Nine 0xFF
  // bytes are merely cut short and give EOF, while a tenth byte of 0x02 would need a 65th bit and
  // is an overflow.
  struct Case {
    V in;
    std::optional<std::pair<uint64_t, size_t>> want;  // nullopt: error
    const char* error;
  } cases[] = {
      {{0x00}, {{0, 1}}, ""},
      {{0x96, 0x01}, {{150, 2}}, ""},
      {{0x7F, 0xFF}, {{127, 1}}, ""},  // bytes after the value are not taken
      {cat({rep(0xFF, 9), {0x01}}), {{kMax, 10}}, ""},
      {cat({rep(0x80, 9), {0x01}, {0x55}}), {{1ull << 63, 10}}, ""},
      {cat({{0x96, 0x01}, rep(0xEE, 12)}), {{150, 2}}, ""},  // long input, short value
      {{}, std::nullopt, "Io error: Unexpected EOF"},
      {{0x80}, std::nullopt, "Io error: Unexpected EOF"},
      {rep(0xFF, 9), std::nullopt, "Io error: Unexpected EOF"},
      // A tenth byte above 1 cannot come from a u64: corrupt input, not a value.
      {rep(0xFF, 10), std::nullopt, "Io error: Varint overflows u64"},
      {cat({rep(0xFF, 9), {0x02}}), std::nullopt, "Io error: Varint overflows u64"},
  };
  for (const auto& c : cases) {
    auto r = NumberCodec::try_decode_var_u64(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(MemComparable, DecodeTable) {
  // Eight bytes padded with zeros, then a marker of 0xFF minus the pad count: three data bytes
  // leave five pads, so 0xFF - 5 = 0xFA.
  V abc_group = {0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0xFA};
  V eight = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    V in;
    // Bytes taken from the input, then bytes decoded. Eight data bytes give (18, 8), because a
    // full group marked 0xFF needs another group after it, here one of padding alone with marker
    // 0xF7.
    std::optional<std::pair<size_t, size_t>> want;
    V decoded;
    const char* error;
  } cases[] = {
      {"empty data", cat({rep(0, 8), {0xF7}}), {{9, 0}}, {}, ""},
      {"three bytes", abc_group, {{9, 3}}, {0x61, 0x62, 0x63}, ""},
      {"eight bytes", cat({eight, {0xFF}, rep(0, 8), {0xF7}}), {{18, 8}}, eight, ""},
      {"trailing bytes untouched", cat({abc_group, {0xAA, 0xBB}}), {{9, 3}}, {0x61, 0x62, 0x63}, ""},
      {"seven data bytes", {9, 8, 7, 6, 5, 4, 3, 0, 0xFE}, {{9, 7}}, {9, 8, 7, 6, 5, 4, 3}, ""},
      {"marker 0xF6", cat({rep(0, 8), {0xF6}}), std::nullopt, {}, "Data padding is incorrect"},
      {"non-zero pad", {0x61, 0x62, 0x63, 0, 0, 1, 0, 0, 0xFA}, std::nullopt, {},
       "Data padding is incorrect"},
      {"five bytes", rep(0, 5), std::nullopt, {}, "Io error: Unexpected EOF"},
      {"short group after 0xFF", cat({eight, {0xFF}, rep(0, 8)}), std::nullopt, {},
       "Io error: Unexpected EOF"},
      {"empty input", {}, std::nullopt, {}, "Io error: Unexpected EOF"},
  };
  for (const auto& c : cases) {
    // Sized by the input, not by the decoded length, since a shorter destination aborts, as the
    // death test below expects.
    V dest(c.in.size(), 0);
    auto r = MemComparableByteCodec::try_decode_first_internal(c.in, dest);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.want) << c.what;
      // Compares just the decoded prefix; what the call leaves in the rest of dest isn't checked.
      EXPECT_EQ(V(dest.begin(), dest.begin() + static_cast<ptrdiff_t>(r->second)), c.decoded) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    }
  }
}

TEST(MemComparableDeath, DestinationShorterThanInput) {
  V in = cat({rep(0, 8), {0xF7}});
  // One byte short of the nine-byte input, though that input decodes to nothing: the required size
  // follows the input length.
  V dest(8);
  EXPECT_DEATH((void)MemComparableByteCodec::try_decode_first_internal(in, dest), "shorter than input");
}

TEST(CursorReaders, ReadU32AndBytes) {
  V buf = {0x01, 0x00, 0x00, 0x00, 0xAA};
  Bytes cur(buf);
  auto v = NumberDecoder::read_u32_le(cur);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 1u);
  EXPECT_EQ(cur.size(), 1u);

  V three = {0x01, 0x02, 0x03};
  Bytes short_cur(three);
  auto bad = NumberDecoder::read_u32_le(short_cur);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is_eof());
  EXPECT_EQ(short_cur.size(), 3u);  // unchanged on failure

  V le = {0x78, 0x56, 0x34, 0x12};
  Bytes le_cur(le);
  // The first byte is the lowest: 0x78 | 0x56 << 8 | 0x34 << 16 | 0x12 << 24.
  EXPECT_EQ(*NumberDecoder::read_u32_le(le_cur), 0x12345678u);

  Bytes empty;
  // Asking for zero bytes isn't EOF even on an empty cursor, because only a size below n fails.
  auto zero = BufferReader::read_bytes(empty, 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->empty());

  Bytes rb(buf);
  auto two = BufferReader::read_bytes(rb, 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->data(), buf.data());  // a view, not a copy
  EXPECT_EQ(rb.size(), 3u);
  // Two of the five bytes are gone, so four can't be served from the remaining three, and the
  // cursor must keep all three.
  auto too_many = BufferReader::read_bytes(rb, 4);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().to_string(), "Io error: Unexpected EOF");
  EXPECT_EQ(rb.size(), 3u);
}

TEST(CodecError, DisplayTexts) {
  EXPECT_EQ(Error::data_padding().to_string(), "Data padding is incorrect");
  EXPECT_EQ(Error::key_missing().to_string(), "key not found");
  Error copy = Error::eof();
  Error again = copy;
  EXPECT_EQ(again.to_string(), "Io error: Unexpected EOF");
}

}  // namespace
}  // namespace vorn::codec
