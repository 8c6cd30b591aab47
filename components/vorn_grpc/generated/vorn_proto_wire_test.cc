// Wire-level checks of the shared API messages: the meta service reads and
// writes these bytes, so field numbers, presence and varint widths must match
// exactly.
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "vorn_grpc/generated/vorn.pb.h"

namespace {

// Takes the length from the list, so zero bytes survive: bytes({0x2a, 0x00}) is two bytes long,
// where a plain C string literal would end at the zero.
std::string bytes(std::initializer_list<uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// Proto3 leaves out a scalar that equals its default, so `format_version` 0 adds no bytes here.
// The key 0x12 is field 2 with wire type 2 (2 << 3 | 2), followed by the length 3.
TEST(VornProtoWire, FragMetaWithOnlyPathIsOneField) {
  vorn::FragMeta meta;
  meta.set_frag_path("p/1");
  EXPECT_EQ(meta.SerializeAsString(), bytes({0x12, 0x03, 'p', '/', '1'}));

  vorn::FragMeta back;
  ASSERT_TRUE(back.ParseFromString(meta.SerializeAsString()));
  EXPECT_EQ(back.format_version(), 0u);
  EXPECT_EQ(back.frag_path(), "p/1");
  EXPECT_FALSE(back.has_deleted_set());
  EXPECT_EQ(back.segs_size(), 0);
  EXPECT_FALSE(back.has_property());
}

TEST(VornProtoWire, EmptyButPresentPropertyIsKeyAndZeroLength) {
  vorn::FragMeta meta;
  // The call alone creates the submessage and marks it present, with no field of it set. That is
  // why two bytes are written rather than none.
  meta.mutable_property();
  EXPECT_EQ(meta.SerializeAsString(), bytes({0x2a, 0x00}));

  vorn::FragMeta back;
  ASSERT_TRUE(back.ParseFromString(bytes({0x2a, 0x00})));
  EXPECT_TRUE(back.has_property());
  EXPECT_EQ(back.property().count(), 0u);
}

// A fully populated fragment description pins every field number and wire
// type of FragMeta, IndexSegment and FragProperty, and the ascending order.
TEST(VornProtoWire, FullFragMetaEncodesInFieldOrder) {
  vorn::FragMeta meta;
  meta.set_format_version(1);
  meta.set_frag_path("f");
  meta.set_has_deleted_set(true);
  auto* seg = meta.add_segs();
  seg->set_seg_id("s");
  seg->set_del_suffix("d");
  auto* prop = meta.mutable_property();
  prop->set_size(300);
  prop->set_count(2);
  prop->set_min_handle(bytes({0x00}));
  prop->set_mid_handle(bytes({0x7f}));
  prop->set_max_handle(bytes({0xff}));

  // Each length prefix counts only what is nested below it: the segment is 3 + 3 = 6 bytes, the
  // property 3 + 2 + 3 + 3 + 3 = 14 (0x0e). Size 300 is 2 * 128 + 44, so the low group goes first
  // with its continuation bit, 44 | 0x80 = 0xac, then 0x02.
  const std::string want = bytes({
      0x08, 0x01,                                // format_version
      0x12, 0x01, 'f',                           // frag_path
      0x18, 0x01,                                // has_deleted_set
      0x22, 0x06, 0x0a, 0x01, 's', 0x12, 0x01, 'd',  // segs[0]
      0x2a, 0x0e,                                // property
      0x08, 0xac, 0x02,                          //   size 300
      0x10, 0x02,                                //   count
      0x1a, 0x01, 0x00,                          //   min_handle
      0x22, 0x01, 0x7f,                          //   mid_handle
      0x2a, 0x01, 0xff,                          //   max_handle
  });
  EXPECT_EQ(meta.SerializeAsString(), want);
  EXPECT_EQ(meta.ByteSizeLong(), want.size());
}

TEST(VornProtoWire, ShardHeaderFieldNumbers) {
  vorn::ShardManifestHeader h;
  h.set_shard_id(7);
  h.set_start_key(bytes({0x01}));
  h.set_end_key(bytes({0x02}));
  h.set_epoch(3);
  h.set_seq(4);
  EXPECT_EQ(h.SerializeAsString(),
            bytes({0x08, 0x07, 0x12, 0x01, 0x01, 0x1a, 0x01, 0x02, 0x20, 0x03,
                   0x28, 0x04}));
}

TEST(VornProtoWire, NegativeInt32IsTenByteVarint) {
  vorn::ColumnInfo col;
  col.set_type(-1);
  // A negative int32 is sign-extended to 64 bits before encoding. At seven bits a byte, nine bytes
  // of 0xff carry 63 one bits and the final 0x01 carries the last; 0x18 is the key of field 3.
  EXPECT_EQ(col.SerializeAsString(),
            bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                   0x01}));

  vorn::ColumnInfo back;
  ASSERT_TRUE(back.ParseFromString(col.SerializeAsString()));
  EXPECT_EQ(back.type(), -1);
}

TEST(VornProtoWire, WideVarintKeepsLowBits) {
  // 2^32 + 5 for the int32 `type` and the uint32 `flag`.
  const std::string wide = bytes({0x85, 0x80, 0x80, 0x80, 0x10});
  vorn::ColumnInfo col;
  // The fifth byte, 0x10, is shifted by 28 bits and gives 2^32, which is cut off when the value is
  // narrowed to 32 bits; the first byte leaves 5. Keys 0x18 and 0x38 are fields 3 and 7.
  ASSERT_TRUE(col.ParseFromString(bytes({0x18}) + wide + bytes({0x38}) + wide));
  EXPECT_EQ(col.type(), 5);
  EXPECT_EQ(col.flag(), 5u);
}

TEST(VornProtoWire, MapEntries) {
  struct Case {
    const char* name;
    std::string wire;
    std::string key;
    std::string value;
  };
  // On the wire a map is a repeated submessage, here field 2, whose own field 1 is the key and
  // field 2 the value. An entry of 0x06 bytes therefore holds two one-letter strings of three
  // bytes each.
  const std::vector<Case> cases = {
      {"repeated key: later wins",
       bytes({0x12, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'a',  //
              0x12, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'b'}),
       "k", "b"},
      {"missing key reads empty", bytes({0x12, 0x03, 0x12, 0x01, 'v'}), "", "v"},
      {"missing value reads empty", bytes({0x12, 0x03, 0x0a, 0x01, 'k'}), "k", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::ParserInfo info;
    ASSERT_TRUE(info.ParseFromString(c.wire));
    ASSERT_EQ(info.parser_params_size(), 1);
    // Must stop the test on failure, because at() below needs the key to be there.
    ASSERT_EQ(info.parser_params().count(c.key), 1u);
    EXPECT_EQ(info.parser_params().at(c.key), c.value);
  }
}

TEST(VornProtoWire, UnknownFieldOfAnyWireTypeIsSkipped) {
  // Key of field 99 is (99 << 3 | wire type), a two-byte varint 0x98+wt 0x06.
  struct Case {
    const char* name;
    std::string unknown;
  };
  // The group has no length: it runs from its start key (wire type 3, 0x9b) to the matching end
  // key (wire type 4, 0x9c), with one varint field inside.
  const std::vector<Case> cases = {
      {"varint", bytes({0x98, 0x06, 0x96, 0x01})},
      {"64-bit", bytes({0x99, 0x06, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"length-delimited", bytes({0x9a, 0x06, 0x02, 'x', 'y'})},
      {"group", bytes({0x9b, 0x06, 0x08, 0x01, 0x9c, 0x06})},
      {"32-bit", bytes({0x9d, 0x06, 1, 2, 3, 4})},
  };
  const std::string bucket = bytes({0x0a, 0x01, 'b'});
  const std::string prefix = bytes({0x12, 0x01, 'p'});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::S3Location loc;
    // The unknown field sits between two known ones, so skipping a byte too many or too few would
    // spoil `prefix`.
    ASSERT_TRUE(loc.ParseFromString(bucket + c.unknown + prefix));
    EXPECT_EQ(loc.bucket(), "b");
    EXPECT_EQ(loc.prefix(), "p");
  }
}

TEST(VornProtoWire, UnknownEnumNumberIsKept) {
  vorn::IndexInfo info;
  ASSERT_TRUE(info.ParseFromString(bytes({0x20, 0x08})));
  EXPECT_EQ(static_cast<int32_t>(info.index_type()), 8);
  EXPECT_FALSE(vorn::IndexKind_IsValid(info.index_type()));
  // Writing the message again must give back the same number, so a reader that lacks the name does
  // not lose the value.
  EXPECT_EQ(info.SerializeAsString(), bytes({0x20, 0x08}));
}

TEST(VornProtoWire, LastScalarWinsAndMessagesMerge) {
  vorn::FragMeta meta;
  // The second property carries no size, so size 5 survives only if the two occurrences are merged
  // instead of the later one replacing the earlier.
  ASSERT_TRUE(meta.ParseFromString(bytes({
      0x08, 0x01, 0x08, 0x02,        // format_version twice
      0x2a, 0x02, 0x08, 0x05,        // property { size 5 }
      0x2a, 0x02, 0x10, 0x06,        // property { count 6 }
  })));
  EXPECT_EQ(meta.format_version(), 2u);
  EXPECT_EQ(meta.property().size(), 5u);
  EXPECT_EQ(meta.property().count(), 6u);
}

TEST(VornProtoWire, NonUtf8StringFailsToDecode) {
  google::protobuf::LogSilencer quiet;  // the library logs the bad field
  vorn::TableInfo table;
  // Neither 0xff nor 0xfe can occur in UTF-8, and a proto3 string field is checked while parsing,
  // so the whole parse fails.
  EXPECT_FALSE(table.ParseFromString(bytes({0x12, 0x02, 0xff, 0xfe})));
}

}  // namespace
