// Encoding and the decode rules that succeed: byte-exact encodings of the
// API's edge cases, and what decode keeps from unusual but valid input.
#include <cstdint>
#include <string>
#include <vector>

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

// A failed decode is reported with the input in hex but doesn't stop the test: the caller then
// gets a default-constructed message, so its later checks run on empty fields. The value is moved
// out only after ok() holds.
template <typename M>
M must_decode(const std::string& in) {
  auto r = decode<M>(in);
  EXPECT_TRUE(r.ok()) << hex(in) << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : M();
}

// Both sides are compared as hex so a mismatch prints readable bytes. The same literal also pins
// encoded_length, so the two functions can't drift apart unnoticed.
template <typename M>
void expect_encodes(const M& m, const std::string& want) {
  EXPECT_EQ(hex(encode(m)), hex(want)) << m.ShortDebugString();
  EXPECT_EQ(encoded_length(m), want.size());
}

// The first byte of each field is its key, (field number << 3) | wire type. For example 0x12 is 2
// << 3 | 2: field 2, length-delimited.
TEST(Encode, EdgeCaseBytes) {
  vorn::FragMeta only_path;
  only_path.set_frag_path("p");
  expect_encodes(only_path, bytes({0x12, 0x01, 'p'}));

  // Calling mutable_property() alone marks the submessage present, so it must still appear, as key
  // 0x2a (field 5) and length 0.
  vorn::FragMeta empty_property;
  empty_property.mutable_property();
  expect_encodes(empty_property, bytes({0x2a, 0x00}));

  // A negative int32 is sign-extended to 64 bits before encoding. Nine bytes of 0xff carry 63 one
  // bits and the last 0x01 carries the 64th, which makes ten bytes after the key.
  vorn::ColumnInfo col;
  col.set_type(-1);
  expect_encodes(col, bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));

  // An enumeration at its zero value is left out, so a successful answer is an empty string, while
  // UnknownError (1) costs two bytes.
  vorn::AddShardResponse ok;
  ok.set_status(vorn::Success);
  expect_encodes(ok, "");
  vorn::AddShardResponse failed;
  failed.set_status(vorn::UnknownError);
  expect_encodes(failed, bytes({0x08, 0x01}));

  // The zero cpu_usage is omitted but the node_status around it is not: 0x12 0x00 still tells the
  // receiver that a status was given.
  vorn::WorkerNodeHeartbeatRequest idle;
  idle.set_addr("w:1");
  idle.mutable_node_status()->set_cpu_usage(0.0);
  expect_encodes(idle, bytes({0x0a, 0x03, 'w', ':', '1', 0x12, 0x00}));

  // The double is eight little-endian bytes, 0.25 being 0x3fd0000000000000. With its key 0x09 the
  // body is nine bytes long, hence the length 0x09 before it.
  vorn::WorkerNodeHeartbeatRequest busy;
  busy.mutable_node_status()->set_cpu_usage(0.25);
  expect_encodes(busy, bytes({0x12, 0x09, 0x09, 0, 0, 0, 0, 0, 0, 0xd0, 0x3f}));

  // shard_id is field 5 in this message (0x28 = 5 << 3), whereas ShardManifestHeader has it as
  // field 1 (0x08), so byte literals can't be copied between the two.
  vorn::WorkerNodeShardStatus shard;
  shard.set_shard_id(7);
  expect_encodes(shard, bytes({0x28, 0x07}));

  vorn::WorkerNodeCompactionStatus compaction;
  compaction.mutable_request();
  expect_encodes(compaction, bytes({0x0a, 0x00}));

  // Setting last_cdc_file to "" leaves no trace in the bytes. The same message is then reused with
  // "c", which adds only field 6 (0x32) at the end.
  vorn::AppendDeltaFragMetaRequest delta;
  delta.set_shard_id(3);
  delta.set_shard_writer("w");
  delta.set_last_cdc_file("");
  expect_encodes(delta, bytes({0x18, 0x03, 0x22, 0x01, 'w'}));
  delta.set_last_cdc_file("c");
  expect_encodes(delta, bytes({0x18, 0x03, 0x22, 0x01, 'w', 0x32, 0x01, 'c'}));

  // Repeated numbers are written packed, under one key and one length. 300 is 2 * 128 + 44, so it
  // takes two bytes: 0xac (44 with the continuation bit) and 0x02. Together with the 1 that gives
  // a length of 3.
  vorn::WorkerNodeHeartbeatResponse resp;
  resp.add_to_remove_shards(1);
  resp.add_to_remove_shards(300);
  expect_encodes(resp, bytes({0x1a, 0x03, 0x01, 0xac, 0x02}));
}

// Protobuf maps promise no iteration order, so encoding has to sort the entries for equal messages
// to give equal bytes. Filling two maps in opposite order would expose any dependence on
// insertion.
TEST(Encode, MapEntriesInKeyOrderWhateverTheInsertionOrder) {
  vorn::IndexInfo a;
  (*a.mutable_other_params())["b"] = "2";
  (*a.mutable_other_params())["a"] = "1";
  vorn::IndexInfo b;
  (*b.mutable_other_params())["a"] = "1";
  (*b.mutable_other_params())["b"] = "2";
  const std::string want = bytes({0x42, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, '1',
                                  0x42, 0x06, 0x0a, 0x01, 'b', 0x12, 0x01, '2'});
  expect_encodes(a, want);
  expect_encodes(b, want);
}

TEST(Decode, AbsentAndPresentMessages) {
  auto only_path = must_decode<vorn::FragMeta>(bytes({0x12, 0x01, 'p'}));
  EXPECT_EQ(only_path.frag_path(), "p");
  EXPECT_EQ(only_path.format_version(), 0u);
  EXPECT_FALSE(only_path.has_deleted_set());
  EXPECT_EQ(only_path.segs_size(), 0);
  EXPECT_FALSE(only_path.has_property());

  // The counterpart of the empty submessage in EdgeCaseBytes: a zero length must set presence, not
  // be taken for an absent field.
  auto empty_property = must_decode<vorn::FragMeta>(bytes({0x2a, 0x00}));
  EXPECT_TRUE(empty_property.has_property());

  auto add = must_decode<vorn::AddShardRequest>(bytes({0x0a, 0x02, 0x08, 0x05}));
  EXPECT_EQ(add.shard().shard_id(), 5u);
  EXPECT_FALSE(add.has_index_info());
  EXPECT_FALSE(add.has_table_info());
  EXPECT_FALSE(add.has_cdc_location());
  EXPECT_FALSE(add.has_upload_location());
  EXPECT_EQ(add.cdc_s3_last_file(), "");
}

TEST(Decode, NumbersKeepWhatTheRulesSay) {
  // int32 -1 in its ten-byte form and in a five-byte form (low 32 bits).
  EXPECT_EQ(must_decode<vorn::ColumnInfo>(
                bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}))
                .type(),
            -1);
  // Four 0xff bytes give 28 one bits and 0x0f gives four more, so the varint is 0xffffffff. Cast
  // to int32 and sign-extended, that is -1.
  EXPECT_EQ(must_decode<vorn::ColumnInfo>(bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0x0f})).type(), -1);
  // 2^32 + 5 in an int32 and in a uint32 keeps 5.
  auto wide = must_decode<vorn::ColumnInfo>(
      bytes({0x18, 0x85, 0x80, 0x80, 0x80, 0x10, 0x38, 0x85, 0x80, 0x80, 0x80, 0x10}));
  // In 0x85 0x80 0x80 0x80 0x10 the first byte gives 5 and the last gives 16 << 28, which is 2^32.
  // Cutting to 32 bits leaves the 5 instead of refusing the input.
  EXPECT_EQ(wide.type(), 5);
  EXPECT_EQ(wide.flag(), 5u);
  // The largest ten-byte varint is valid.
  EXPECT_EQ(must_decode<vorn::ShardManifestHeader>(
                cat({bytes({0x08}), std::string(9, '\xff'), bytes({0x01})}))
                .shard_id(),
            UINT64_MAX);
  // Any nonzero varint is true, and re-encodes as 1.
  auto flag = must_decode<vorn::ColumnInfo>(bytes({0x50, 0x80, 0x02}));
  // 0x80 0x02 is 256, whose low byte is zero. A conversion that truncated to one byte would read
  // false, so the test must be against the whole value.
  EXPECT_TRUE(flag.is_primary_key());
  EXPECT_EQ(encode(flag), bytes({0x50, 0x01}));
  // Enumerations keep numbers that name no value.
  EXPECT_EQ(must_decode<vorn::IndexInfo>(bytes({0x20, 0x08})).index_type(), 8);
  // The unnamed number stays in the field itself, not among the unknown fields, and so it survives
  // encoding too.
  auto compact = must_decode<vorn::CompactFragRequest>(bytes({0x48, 0x07}));
  EXPECT_EQ(compact.compact_type(), 7);
  EXPECT_EQ(encode(compact), bytes({0x48, 0x07}));
  EXPECT_EQ(must_decode<vorn::AddShardResponse>(bytes({0x08, 0x05})).status(), 5);
}

TEST(Decode, RepeatedNumbersPackedUnpackedAndMixed) {
  const std::vector<uint64_t> want = {1, 2, 3};
  // to_remove_shards is field 3: key 0x18 carries a single varint and 0x1a a length-prefixed run.
  // Both may occur in one message and append in wire order, and a run of length 0 adds nothing.
  const std::string forms[] = {
      bytes({0x1a, 0x03, 0x01, 0x02, 0x03}),        // packed
      bytes({0x18, 0x01, 0x18, 0x02, 0x18, 0x03}),  // unpacked
      bytes({0x1a, 0x02, 0x01, 0x02, 0x18, 0x03}),  // packed then unpacked
      bytes({0x18, 0x01, 0x1a, 0x00, 0x1a, 0x02, 0x02, 0x03}),  // empty packed record too
  };
  for (const auto& in : forms) {
    auto resp = must_decode<vorn::WorkerNodeHeartbeatResponse>(in);
    EXPECT_EQ(std::vector<uint64_t>(resp.to_remove_shards().begin(), resp.to_remove_shards().end()),
              want)
        << hex(in);
  }
}

TEST(Decode, RepeatedOccurrencesAndMerging) {
  // Last scalar wins; message occurrences merge field by field.
  auto add = must_decode<vorn::AddShardRequest>(
      bytes({0x22, 0x01, 'a', 0x0a, 0x04, 0x08, 0x07, 0x20, 0x01, 0x22, 0x01, 'b', 0x0a, 0x02, 0x20, 0x03}));
  // On the wire come "a", a shard with id 7 and epoch 1, "b", then a shard with only epoch 3. The
  // second shard overwrites the epoch and leaves the id alone, so replacing the whole submessage
  // would lose the 7.
  EXPECT_EQ(add.cdc_s3_last_file(), "b");
  EXPECT_EQ(add.shard().shard_id(), 7u);
  EXPECT_EQ(add.shard().epoch(), 3u);

  // Repeated messages keep their order.
  auto compact = must_decode<vorn::CompactFragRequest>(
      bytes({0x3a, 0x03, 0x12, 0x01, 'x', 0x3a, 0x03, 0x12, 0x01, 'y'}));
  ASSERT_EQ(compact.input_frags_size(), 2);
  EXPECT_EQ(compact.input_frags(0).frag_path(), "x");
  EXPECT_EQ(compact.input_frags(1).frag_path(), "y");

  // Map: a later key wins, missing key or value reads as "".
  auto parser = must_decode<vorn::ParserInfo>(bytes({
      0x12, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, '1',  // k=1
      0x12, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, '2',  // k=2
      0x12, 0x03, 0x12, 0x01, 'v',                   // ""=v
      0x12, 0x03, 0x0a, 0x01, 'n',                   // n=""
      0x12, 0x00,                                    // empty entry: ""="" replaces ""=v
  }));
  // Five entries collapse into three keys: "k" and "" each arrive twice, and "n" once.
  ASSERT_EQ(parser.parser_params_size(), 3);
  EXPECT_EQ(parser.parser_params().at("k"), "2");
  EXPECT_EQ(parser.parser_params().at(""), "");
  EXPECT_EQ(parser.parser_params().at("n"), "");
}

TEST(Decode, UnknownFieldsOfEveryWireTypeAreSkippedAndDropped) {
  const std::string base = bytes({0x08, 0x07, 0x12, 0x01, 'k'});
  // Key 99 << 3 is 792, written 0x98 0x06, and the wire type is added to its first byte. The last
  // form is really field 1 with the value 7, the same as in base, so the expected result holds
  // whichever of the two comes last.
  const std::string unknown[] = {
      bytes({0x98, 0x06, 0x96, 0x01}),                    // 99 varint
      bytes({0x99, 0x06, 1, 2, 3, 4, 5, 6, 7, 8}),        // 99 SixtyFourBit
      bytes({0x9a, 0x06, 0x02, 0xff, 0xfe}),              // 99 length-delimited, not UTF-8
      bytes({0x9d, 0x06, 1, 2, 3, 4}),                    // 99 ThirtyTwoBit
      // 99 group holding what would be faults in known fields
      bytes({0x9b, 0x06, 0x0a, 0x01, 0xff, 0x0d, 0, 0, 0, 0, 0x0b, 0x0c, 0x9c, 0x06}),
      nested_groups(100),                                 // deepest accepted nesting
      bytes({0x88, 0x80, 0x80, 0x80, 0x80, 0x00, 0x07}),  // field 1 under a padded six-byte key
  };
  for (const auto& u : unknown) {
    // Placing the bytes before base shows that the skip stops exactly at the next key. Placing
    // them after shows that it may end at the end of the data.
    for (const auto& in : {cat({u, base}), cat({base, u})}) {
      auto h = must_decode<vorn::ShardManifestHeader>(in);
      EXPECT_EQ(h.shard_id(), 7u) << hex(in);
      EXPECT_EQ(h.start_key(), "k") << hex(in);
      // Protobuf's own parser keeps unknown fields and writes them out again, so getting exactly
      // base back proves that decoding dropped them.
      EXPECT_EQ(encode(h), base) << hex(in);
    }
  }
}

TEST(Decode, EncodeDecodeRoundTripOfAFullHeartbeat) {
  vorn::WorkerNodeHeartbeatRequest req;
  req.set_addr("127.0.0.1:1");
  req.mutable_node_status()->set_cpu_usage(1.5);
  auto* s = req.add_shards();
  s->set_shard_id(1);
  // A NUL and a byte that is not valid UTF-8 must both survive, since a shard key is raw bytes and
  // not text.
  s->set_start_key(bytes({0x00, 0xff}));
  s->set_epoch(2);
  auto* c = req.add_compactions()->mutable_request();
  c->mutable_shard()->set_shard_id(1);
  c->set_leader_term("t");
  c->add_input_frags()->mutable_property()->set_min_handle("m");
  c->set_compact_type(vorn::Full);
  auto* imp = req.add_import_tasks();
  imp->set_table_id(-4);
  imp->set_frag_prefix("s3://b/p");

  auto back = must_decode<vorn::WorkerNodeHeartbeatRequest>(encode(req));
  // Comparing serialized strings covers each field set above at once. None of them is a map, so
  // map order can't upset the comparison.
  EXPECT_EQ(back.SerializeAsString(), req.SerializeAsString());
  EXPECT_EQ(back.import_tasks(0).table_id(), -4);
}

}  // namespace
}  // namespace vorn::grpc::codec
