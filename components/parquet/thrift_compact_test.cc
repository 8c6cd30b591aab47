/*
 * Checks the compact protocol from both ends: what the writer emits is read back, unknown fields
 * of many types are stepped over, and malformed bytes give an error with the expected text. The
 * skip and error tests go through a helper that returns field 1 or -1, so a skip that stops at a
 * wrong offset shows up as a wrong value or an error.
 */
#include "parquet/thrift_compact.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::parquet::thrift {
namespace {

// Reads the struct `bytes` holds, keeping only field 1 (i64) and skipping
// every other field whatever its type.
base::Result<int64_t> field_one(std::string_view bytes) {
  Reader r(bytes);
  VORN_RETURN_IF_ERROR(r.struct_begin());
  int64_t one = -1;
  for (;;) {
    VORN_ASSIGN_OR_RETURN(FieldHeader h, r.next_field());
    if (h.type == kStop) return one;
    if (h.id == 1 && h.type == kI64) {
      VORN_ASSIGN_OR_RETURN(one, r.read_i64());
    } else {
      VORN_RETURN_IF_ERROR(r.skip(h.type));
    }
  }
}

TEST(ThriftCompact, WrittenValuesReadBackAcrossLongFieldJumps) {
  std::string out;
  Writer w(out);
  w.struct_begin();
  w.field_i32(3, -7);
  w.field_i64(300, INT64_MIN);  // a jump past 15 takes the long header form
  // Sixteen elements do not fit the size nibble, so this takes the long list header.
  w.field_list(301, kBinary, 16);
  // The lengths run from 0 to 15, so an empty binary is covered too.
  for (int i = 0; i < 16; ++i) w.binary(std::string(static_cast<size_t>(i), 'x'));
  w.field_bool(302, false);
  w.struct_end();

  Reader r(out);
  ASSERT_TRUE(r.struct_begin().ok());
  auto h = r.next_field();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->id, 3);
  EXPECT_EQ(*r.read_i32(), -7);
  h = r.next_field();
  EXPECT_EQ(h->id, 300);
  EXPECT_EQ(*r.read_i64(), INT64_MIN);
  h = r.next_field();
  EXPECT_EQ(h->id, 301);
  auto lh = r.read_list_header();
  ASSERT_TRUE(lh.ok());
  EXPECT_EQ(lh->size, 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.read_binary()->size(), static_cast<size_t>(i));
  h = r.next_field();
  EXPECT_EQ(h->id, 302);
  EXPECT_FALSE(Reader::bool_of(*h));
  EXPECT_EQ(r.next_field()->type, kStop);
  // Ending exactly at the last byte shows that no value was read short or long.
  EXPECT_EQ(r.offset(), out.size());
}

TEST(ThriftCompact, UnknownFieldsOfEveryKindAreSkipped) {
  std::string out;
  Writer w(out);
  w.struct_begin();
  w.field_struct(2);
  w.field_list(1, kTrue, 3);
  for (bool b : {true, false, true}) w.elem_bool(b);
  w.field_binary(2, "skip me");
  w.struct_end();
  w.struct_end();
  // Appended by hand: a double (field 3), a map<i32,binary> (4) and a byte (5)
  // before field 1, written with a long header because ids go down.
  out.pop_back();
  // Header 0x17 is a step of 1 from field 2 with type 7; the eight bytes are the double.
  out += std::string("\x17", 1) + std::string(8, '\x01');
  // 0x1b opens the map, 02 is its entry count and 0x58 gives i32 keys and binary values. The keys
  // 02 and 04 are zigzag for 1 and 2.
  out += std::string("\x1b\x02\x58", 3) + std::string("\x02\x01" "a" "\x04\x01" "b", 6);
  out += std::string("\x13\x09", 2);
  // 0x06 has a zero step, so the id follows as zigzag 02, which is 1; 0x54 is 84, zigzag for 42.
  out += std::string("\x06\x02\x54", 3);  // i64 field 1 = 42
  out.push_back(0);
  auto v = field_one(out);
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(*v, 42);
}

TEST(ThriftCompact, BrokenInputIsAnErrorNamingTheFault) {
  // 200 levels are far past `kMaxDepth`, so the depth check fires before the input runs out.
  const std::string deep(200, '\x1c');  // field 1 of type struct, again and again
  struct Case {
    std::string bytes;
    std::string complaint;
  } cases[] = {
      {std::string("\x16\xff\xff", 3), "unexpected end of input"},
      {std::string("\x18\x7f", 2), "binary of 127 bytes past the end"},
      {std::string("\x19\xf8\x7f", 3), "list of 127 elements past the end"},
      {std::string("\x16" "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12), "varint longer than 10 bytes"},
      {std::string("\x1d", 1), "unknown type code 13"},
      {deep, "nested too deep"},
  };
  for (const Case& c : cases) {
    auto v = field_one(c.bytes);
    ASSERT_FALSE(v.ok()) << c.complaint;
    EXPECT_NE(v.error().message().find(c.complaint), std::string::npos) << v.error().message();
    EXPECT_EQ(v.error().kind(), base::ErrorKind::kDataCorruption);
  }
}

}  // namespace
}  // namespace vorn::parquet::thrift
