// Cross-check against an independent encoder and decoder: the protoc binary
// that generated our message classes, run on the same .proto file.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vorn_grpc/codec/decode.h"
#include "vorn_grpc/codec/test_bytes.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "testing/protoc/protoc_runner.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::grpc::codec {
namespace {

using testing::hex;

// GoogleTest builds a new fixture for each test, so each one runs protoc in a temporary directory
// of its own.
class ProtocCrossCheck : public ::testing::Test {
 protected:
  // Runs `protoc --<mode>=vorn.<type>` on `input`; gives its stdout.
  std::string protoc(const std::string& mode, const std::string& type, const std::string& input) {
    // VORN_PROTO_ROOT has to be a string literal, because it is joined to its neighbours at
    // compile time. With mode "encode" protoc turns text format into bytes, and with "decode" it
    // does the reverse.
    return vorn::testing::run_protoc(VORN_PROTOC_PATH,
                                     "--proto_path='" VORN_PROTO_ROOT "' --" + mode + "=vorn." + type +
                                         " vorn_grpc/generated/vorn.proto",
                                     input, dir_);
  }

  // temp_ must stay declared before dir_: members are initialized in declaration order, and dir_
  // takes its path from temp_.
  vorn::testing::TempDir temp_{"vorn_protoc"};
  std::filesystem::path dir_ = temp_.path();
};

// type and prototype must name the same message, or protoc's bytes would be decoded under another
// schema. The prototype is a static default instance that is not owned here; it serves only to
// create empty messages through New().
struct CrossCase {
  const char* type;
  const google::protobuf::Message* prototype;
  std::string text;  // protoc's text format
};

TEST_F(ProtocCrossCheck, SameBytesBothWays) {
  // Backslashes are doubled so that protoc, not the C++ compiler, reads the escapes: "\\000a" is a
  // NUL followed by "a". No map has more than one entry, so comparing bytes doesn't depend on how
  // protoc orders maps. The last shard number is the largest uint64, a ten-byte varint.
  const CrossCase cases[] = {
      {"AddShardRequest", &vorn::AddShardRequest::default_instance(),
       "shard { shard_id: 7 start_key: \"\\000a\" end_key: \"\\377\" epoch: 2 seq: 3 }\n"
       "index_info { table_id: -1 index_id: 2 index_name: \"ix\" index_type: FullText\n"
       "  columns { column_id: 4 column_name: \"c\" type: -1 flag: 128 elems: \"x\" elems: \"y\" }\n"
       "  parser_info { parser_type: DefaultParser parser_params { key: \"k\" value: \"v\" } } }\n"
       "table_info { table_id: 9 table_name: \"t\" database_name: \"d\" version: 5 is_clustered: true }\n"
       "cdc_s3_last_file: \"log/0001\"\n"
       "cdc_location { bucket: \"b\" prefix: \"p/\" }\n"
       "upload_location { }\n"},
      {"WorkerNodeHeartbeatRequest", &vorn::WorkerNodeHeartbeatRequest::default_instance(),
       "addr: \"127.0.0.1:5000\" node_status { cpu_usage: 0.25 }\n"
       "shards { start_key: \"a\" shard_id: 7 epoch: 1 seq: 2 }\n"
       "compactions { request { shard { shard_id: 7 } table_id: 1 leader_term: \"3\"\n"
       "  input_frags { format_version: 1 frag_path: \"f1\" segs { seg_id: \"s\" } }\n"
       "  input_frags { frag_path: \"f2\" property { size: 10 count: 1 max_handle: \"z\" } }\n"
       "  compact_type: Full worker: \"w\" } }\n"
       "import_tasks { table_id: 1 index_id: 2 frag_prefix: \"s3://b/p?region=x\" }\n"},
      {"WorkerNodeHeartbeatResponse", &vorn::WorkerNodeHeartbeatResponse::default_instance(),
       "status: TryAgain to_add_shards { cdc_s3_last_file: \"\\303\\251\" }\n"
       "to_remove_shards: 1 to_remove_shards: 300 to_remove_shards: 18446744073709551615\n"},
      {"FinishImportPartitionBuildRequest",
       &vorn::FinishImportPartitionBuildRequest::default_instance(),
       "table_id: 1 index_id: 2 task_id: 3 status: UnknownError\n"
       "frag_metas { frag_path: \"x\" has_deleted_set: true } error_message: \"failed\"\n"},
  };
  for (const auto& c : cases) {
    const std::string theirs = protoc("encode", c.type, c.text);
    std::unique_ptr<google::protobuf::Message> ours(c.prototype->New());
    // Stops the test on failure, since a failed decode leaves nothing worth comparing.
    ASSERT_TRUE(decode_into(theirs, *ours).ok()) << c.type;
    EXPECT_EQ(hex(encode(*ours)), hex(theirs)) << c.type;

    // protoc reads our bytes back to the same message.
    const std::string text = protoc("decode", c.type, encode(*ours));
    // The text is encoded again instead of being compared with c.text, whose spacing and layout
    // differ from what protoc prints. It appears only in the failure message.
    EXPECT_EQ(hex(protoc("encode", c.type, text)), hex(theirs)) << c.type << "\n" << text;
  }
}

TEST_F(ProtocCrossCheck, ProtocReadsOurEdgeCaseBytes) {
  vorn::WorkerNodeHeartbeatRequest idle;
  idle.set_addr("w");
  idle.mutable_node_status();
  // The empty braces show that protoc sees node_status as present although its body has no bytes.
  EXPECT_EQ(protoc("decode", "WorkerNodeHeartbeatRequest", encode(idle)),
            "addr: \"w\"\nnode_status {\n}\n");

  vorn::CompactFragRequest odd;
  // The cast gives a number with no enumerator. protoc prints such a value as a plain number, so
  // the expected text holds 7 where a name would otherwise stand.
  odd.set_compact_type(static_cast<vorn::CompactKind>(7));
  EXPECT_EQ(protoc("decode", "CompactFragRequest", encode(odd)), "compact_type: 7\n");
}

}  // namespace
}  // namespace vorn::grpc::codec
