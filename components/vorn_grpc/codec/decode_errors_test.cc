// Decode faults: each input must fail with exactly the API's text, the
// "Msg.field: " entries innermost first, and the first fault in wire order.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vorn_grpc/codec/decode.h"
#include "vorn_grpc/codec/test_bytes.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::grpc::codec {
namespace {

using testing::bytes;
using testing::cat;
using testing::hex;
using testing::nested_groups;

// One faulty input and the text it must give. The cases span several message types, so each
// carries its type as a run-time value and one loop can serve them all.
struct ErrorCase {
  const char* name;
  // A prototype, not owned and never decoded into: generated default instances are shared and
  // immutable, so the loop only calls New() on it.
  const google::protobuf::Message* type;
  // A std::string carries its own length, so inputs with zero bytes stay whole, such as the single
  // byte 0x00 of the case "field 0".
  std::string input;
  std::string text;
};

// shard_id is field 1, a varint with key 0x08; start_key is field 2, length-delimited with key
// 0x12. Keys 0x0a and 0x10 name the same two fields with the wrong wire type.
const auto* kHeader = &vorn::ShardManifestHeader::default_instance();
// Field 1, key 0x0a, holds a ShardManifestHeader and so gives one level of nesting. In 0a 02 0a 00
// the first 0a opens a two-byte shard; the second is shard_id's number with a length-delimited
// wire type.
const auto* kAddShard = &vorn::AddShardRequest::default_instance();
// Field 2, key 0x12, repeats AddShardRequest and adds a second level of nesting. Field 3, key 0x1a
// when packed, is a repeated number whose varint can be made to run past its record.
const auto* kHeartbeatResp = &vorn::WorkerNodeHeartbeatResponse::default_instance();

// To read or add an input, split each key into field number times 8 plus wire type. A two-byte key
// is a varint, low seven bits first: a2 06 is 34 + 6 * 128 = 802, so field 100 with wire type 2,
// which the header does not know. Likewise 9b 06 is 795, the start of group 99, 9c 06 its end, and
// 94 06 the end of group 98. Byte 07 is field 0 with wire type 7, and its text shows that the wire
// type is checked before the field number.
TEST(DecodeErrors, ExactTexts) {
  // Two length faults are easy to confuse. A length that reaches past the whole input is "buffer
  // underflow"; one that stays inside the input but leaves its enclosing record is "delimited
  // length exceeded", reported on the enclosing field. So 1a 01 80 01 exceeds its one-byte record,
  // whereas 1a 01 80 has no further byte and is an invalid varint. A varint's tenth byte has room
  // for bit 63 alone, so nine ff bytes followed by 02 overflow.
  const ErrorCase cases[] = {
      // Varints.
      {"varint cut by end of data", kHeader, bytes({0x08, 0xff}),
       "ShardManifestHeader.shard_id: invalid varint"},
      {"varint longer than ten bytes", kHeader,
       cat({bytes({0x08}), std::string(10, '\xff'), bytes({0x01})}),
       "ShardManifestHeader.shard_id: invalid varint"},
      {"varint overflowing 64 bits", kHeader,
       cat({bytes({0x08}), std::string(9, '\xff'), bytes({0x02})}),
       "ShardManifestHeader.shard_id: invalid varint"},
      {"key cut by end of data", kHeader, bytes({0x80}), "invalid varint"},
      // Keys.
      {"key above 2^32-1", kHeader, bytes({0x80, 0x80, 0x80, 0x80, 0x10}),
       "invalid key value: 4294967296"},
      {"wire type 6", kHeader, bytes({0x0e}), "invalid wire type value: 6"},
      {"wire type 7 before tag 0", kHeader, bytes({0x07}), "invalid wire type value: 7"},
      {"field 0", kHeader, bytes({0x00}), "invalid tag value: 0"},
      {"field 0 length-delimited", kHeader, bytes({0x02, 0x00}), "invalid tag value: 0"},
      // Wire types of known fields.
      {"varint field as length-delimited", kHeader, bytes({0x0a, 0x00}),
       "ShardManifestHeader.shard_id: invalid wire type: LengthDelimited (expected Varint)"},
      {"varint field as ThirtyTwoBit", kHeader, bytes({0x0d, 0, 0, 0, 0}),
       "ShardManifestHeader.shard_id: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"varint field as StartGroup", kHeader, bytes({0x0b}),
       "ShardManifestHeader.shard_id: invalid wire type: StartGroup (expected Varint)"},
      {"varint field as EndGroup", kHeader, bytes({0x0c}),
       "ShardManifestHeader.shard_id: invalid wire type: EndGroup (expected Varint)"},
      {"bytes field as varint", kHeader, bytes({0x10, 0x01}),
       "ShardManifestHeader.start_key: invalid wire type: Varint (expected LengthDelimited)"},
      {"double field as varint", &vorn::WorkerNodeStatus::default_instance(), bytes({0x08, 0x00}),
       "WorkerNodeStatus.cpu_usage: invalid wire type: Varint (expected SixtyFourBit)"},
      {"repeated number as SixtyFourBit", kHeartbeatResp, bytes({0x19, 0, 0, 0, 0, 0, 0, 0, 0}),
       "WorkerNodeHeartbeatResponse.to_remove_shards: invalid wire type: SixtyFourBit (expected Varint)"},
      {"message field as varint", kAddShard, bytes({0x08, 0x01}),
       "AddShardRequest.shard: invalid wire type: Varint (expected LengthDelimited)"},
      {"nested one level", kAddShard, bytes({0x0a, 0x02, 0x0a, 0x00}),
       "ShardManifestHeader.shard_id: AddShardRequest.shard: invalid wire type: LengthDelimited (expected Varint)"},
      {"nested two levels", kHeartbeatResp, bytes({0x12, 0x04, 0x0a, 0x02, 0x0a, 0x00}),
       "ShardManifestHeader.shard_id: AddShardRequest.shard: WorkerNodeHeartbeatResponse.to_add_shards: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      // Lengths.
      {"string length past end of data", &vorn::FragMeta::default_instance(),
       bytes({0x12, 0x05, 'a'}), "FragMeta.frag_path: buffer underflow"},
      {"message length past end of data", kAddShard, bytes({0x0a, 0x05, 0x08, 0x01}),
       "AddShardRequest.shard: buffer underflow"},
      {"double cut short", &vorn::WorkerNodeStatus::default_instance(), bytes({0x09, 0x00, 0x00}),
       "WorkerNodeStatus.cpu_usage: buffer underflow"},
      {"unknown field length past end of data", kHeader, bytes({0xa2, 0x06, 0x05, 0x00}),
       "buffer underflow"},
      {"unknown fixed32 cut short", kHeader, bytes({0xa5, 0x06, 0x00}), "buffer underflow"},
      // The shard header claims 2 bytes, its start_key runs 5 bytes on.
      {"nested field runs past its message", kAddShard,
       bytes({0x0a, 0x02, 0x12, 0x05, 'a', 'b', 'c', 'd', 'e'}),
       "AddShardRequest.shard: delimited length exceeded"},
      {"packed varint runs past its record", kHeartbeatResp, bytes({0x1a, 0x01, 0x80, 0x01}),
       "WorkerNodeHeartbeatResponse.to_remove_shards: delimited length exceeded"},
      {"packed varint cut by end of data", kHeartbeatResp, bytes({0x1a, 0x01, 0x80}),
       "WorkerNodeHeartbeatResponse.to_remove_shards: invalid varint"},
      // Groups: an unknown group belongs to no field, so its faults carry only
      // the entries of the fields enclosing it.
      {"stray end group", kHeader, bytes({0x9c, 0x06}), "unexpected end group tag"},
      {"end group of another field", kHeader, bytes({0x9b, 0x06, 0x94, 0x06}),
       "unexpected end group tag"},
      {"group never closed", kHeader, bytes({0x9b, 0x06, 0x08, 0x01}), "invalid varint"},
      {"fault inside unknown group inside a known field", kAddShard,
       bytes({0x0a, 0x04, 0x9b, 0x06, 0x9c, 0x07}),
       "AddShardRequest.shard: unexpected end group tag"},
      {"101 nested groups", kHeader, nested_groups(101), "recursion limit reached"},
      // Inside the shard header (level 1) a hundred groups reach level 101.
      {"100 groups one level down", kAddShard,
       cat({bytes({0x0a, 0x90, 0x03}), nested_groups(100)}),
       "AddShardRequest.shard: recursion limit reached"},
      // UTF-8.
      {"table name ff fe", &vorn::TableInfo::default_instance(), bytes({0x12, 0x02, 0xff, 0xfe}),
       "TableInfo.table_name: invalid string value: data is not UTF-8 encoded"},
      {"import file location", &vorn::ImportWriteRequest::default_instance(),
       bytes({0x22, 0x03, 's', 0xed, 0xa0}),
       "ImportWriteRequest.file_location: invalid string value: data is not UTF-8 encoded"},
      {"repeated string element", &vorn::ColumnInfo::default_instance(),
       bytes({0x42, 0x01, 'a', 0x42, 0x02, 0xc0, 0x80}),
       "ColumnInfo.elems: invalid string value: data is not UTF-8 encoded"},
      // A map entry is part of its field: no entry of its own.
      {"map value", &vorn::IndexInfo::default_instance(),
       bytes({0x42, 0x05, 0x0a, 0x00, 0x12, 0x01, 0xff}),
       "IndexInfo.other_params: invalid string value: data is not UTF-8 encoded"},
      {"map key in nested parser info", &vorn::IndexInfo::default_instance(),
       bytes({0x3a, 0x05, 0x12, 0x03, 0x0a, 0x01, 0x80}),
       "ParserInfo.parser_params: IndexInfo.parser_info: invalid string value: data is not UTF-8 encoded"},
      {"map entry runs past its record", &vorn::IndexInfo::default_instance(),
       bytes({0x42, 0x01, 0x0a, 0x01, 'k'}), "IndexInfo.other_params: delimited length exceeded"},
      // First fault in wire order decides.
      {"utf-8 fault before wire type fault", &vorn::TableInfo::default_instance(),
       bytes({0x12, 0x01, 0xff, 0x0a, 0x00}),
       "TableInfo.table_name: invalid string value: data is not UTF-8 encoded"},
      {"wire type fault before utf-8 fault", &vorn::TableInfo::default_instance(),
       bytes({0x0a, 0x00, 0x12, 0x01, 0xff}),
       "TableInfo.table_id: invalid wire type: LengthDelimited (expected Varint)"},
      {"good entries do not hide a later bad one", kHeartbeatResp,
       bytes({0x08, 0x01, 0x12, 0x02, 0x0a, 0x00, 0x1a, 0x01, 0x05, 0x12, 0x04, 0x0a, 0x02, 0x0a, 0x00}),
       "ShardManifestHeader.shard_id: AddShardRequest.shard: WorkerNodeHeartbeatResponse.to_add_shards: "
       "invalid wire type: LengthDelimited (expected Varint)"},
  };
  for (const auto& c : cases) {
    // New() gives an empty message of the prototype's concrete type, owned by the caller. A fresh
    // one for each case keeps any result from leaking into the next.
    std::unique_ptr<google::protobuf::Message> m(c.type->New());
    auto st = decode_into(c.input, *m);
    // Stops the whole test, since the checks below need an error to look at; the EXPECT lines let
    // later cases still run.
    ASSERT_FALSE(st.ok()) << c.name << " decoded: " << hex(c.input);
    // Bad varints, groups, lengths and UTF-8 all share this kind, so only the text tells the
    // faults apart.
    EXPECT_EQ(st.error().kind(), base::ErrorKind::kDataCorruption) << c.name;
    // The field entries belong inside one message's text, not in one chain link per level: "nested
    // two levels" also has a chain of 1.
    EXPECT_EQ(st.error().chain().size(), 1u) << c.name;
    // Compares the full text, so a missing, extra or reordered field entry fails too.
    EXPECT_EQ(st.error().message(), c.text) << c.name;
  }
}

// Covers two kinds of leftovers: what the target held before the call, and what was decoded before
// the fault was met.
TEST(DecodeErrors, FailedDecodeLeavesTargetCleared) {
  vorn::WorkerNodeHeartbeatResponse resp;
  // The input below has no field 3, so this 9 would survive a decoder that merged into the target
  // instead of clearing it.
  resp.add_to_remove_shards(9);
  resp.add_to_add_shards()->set_cdc_s3_last_file("x");
  // A good added shard, then one with a bad header: nothing may be kept.
  const std::string input = bytes({0x12, 0x02, 0x22, 0x00, 0x12, 0x04, 0x0a, 0x02, 0x0a, 0x00});
  // The first shard, 12 02 22 00, holds only an empty field 4 and is valid. The fault comes in the
  // second, where 0a 00 gives shard_id a length-delimited wire type, so one element has already
  // been read when decoding fails.
  ASSERT_FALSE(decode_into(input, resp).ok());
  // Counts both the shard set before the call and the valid one from the input.
  EXPECT_EQ(resp.to_add_shards_size(), 0);
  EXPECT_EQ(resp.to_remove_shards_size(), 0);
  // Set fields are written and defaults omitted, so an empty encoding also covers the fields that
  // the two size checks do not look at.
  EXPECT_EQ(encode(resp), "");
}

}  // namespace
}  // namespace vorn::grpc::codec
