// Cross-check against an independent encoder and decoder: the protoc binary
// that generated the message classes. --decode_raw reads our bytes without
// the schema, so it shows exactly which fields we wrote, in which order and
// form; --encode writes bytes from the schema for our decoder to read.
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "plax_proto/metapb.pb.h"
#include "plax_proto/plaxpb.pb.h"
#include "plax_proto/testing/wire_test.pb.h"
#include "proto_wire/decode.h"
#include "proto_wire/encode.h"
#include "proto_wire/test_bytes.h"
#include "testing/protoc/protoc_runner.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::proto_wire {
namespace {

using testing::hex;

// Each test gets its own temporary directory, which serves as protoc's working space for that
// test's runs.
class PlaxProtocCrossCheck : public ::testing::Test {
 protected:
  // Runs protoc with `args` on `input`; gives its stdout.
  std::string protoc(const std::string& args, const std::string& input) {
    // The two macros are string literals joined at compile time. The single quotes keep a proto
    // root that contains blanks as one argument.
    return vorn::testing::run_protoc(VORN_PROTOC_PATH, "--proto_path='" VORN_PROTO_ROOT "' " + args,
                                     input, dir_);
  }
  std::string decode_raw(const std::string& bytes) { return protoc("--decode_raw", bytes); }

  vorn::testing::TempDir temp_{"plax_protoc"};
  // Must stay below `temp_`: members are initialised in declaration order, and this one reads the
  // directory's path.
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(PlaxProtocCrossCheck, DecodeRawReadsOurBytes) {
  plaxpb::TsoRequest tso;
  tso.mutable_header()->set_cluster_id(1);
  tso.set_count(1);
  EXPECT_EQ(decode_raw(encode(tso)), "1 {\n  1: 1\n}\n2: 1\n");

  // A header that is set but empty must still be written, as tag and length 0. Without a schema
  // protoc shows that as an empty string.
  plaxpb::GetMembersRequest empty_header;
  empty_header.mutable_header();
  EXPECT_EQ(decode_raw(encode(empty_header)), "1: \"\"\n");  // length 0

  // Two output lines show that each element carries its own tag; a packed list would be one
  // length-delimited field.
  metapb::BucketStats stats;
  stats.add_read_bytes(1);
  stats.add_read_bytes(300);
  EXPECT_EQ(decode_raw(encode(stats)), "1: 1\n1: 300\n");

  // The expected order 3, 1, 2 is neither number order nor the order of the setters here.
  plax_proto_testing::Unordered u;
  u.set_first(1);
  u.set_third(3);
  u.mutable_second()->set_value(2);
  EXPECT_EQ(decode_raw(encode(u)), "3: 3\n1: 1\n2 {\n  2: 2\n}\n");

  // A negative integer is sign-extended to 64 bits, so -1 reads back as 2^64 - 1. `ratio` is
  // missing from the output because -0.0 compares equal to zero and counts as a default.
  plax_proto_testing::Shapes s;
  s.set_delta(-1);
  s.set_ratio(-0.0);
  s.add_counts(7);
  s.add_counts(8);
  EXPECT_EQ(decode_raw(encode(s)), "4: 7\n4: 8\n5: 18446744073709551615\n");

  // Kept unknown fields go back after the known ones.
  plaxpb::ResponseHeader h;
  // 0x50 is field 10 as a varint and 0x08 is field 1, so the unknown field arrives first and has
  // to move behind the known one.
  ASSERT_TRUE(decode_into(testing::bytes({0x50, 0x05, 0x08, 0x02}), h, kPlaxRules).ok());
  EXPECT_EQ(decode_raw(encode(h)), "1: 2\n10: 5\n");
}

// Comparing bytes rather than messages also catches differences in field order and in the presence
// of empty nested messages such as `extra_member { }`.
TEST_F(PlaxProtocCrossCheck, ProtocsBytesDecodeAndComeBackTheSame) {
  const struct {
    const char* type;
    const google::protobuf::Message* prototype;
    const char* proto;
    // Protobuf text format as protoc reads it. The doubled backslashes leave the octal escapes for
    // protoc to resolve, so \303\251 becomes two bytes.
    std::string text;
  } cases[] = {
      {"plaxpb.GetMembersResponse", &plaxpb::GetMembersResponse::default_instance(),
       "plax_proto/plaxpb.proto",
       "header { cluster_id: 7 error { type: RegionsNotContainAllKeyRange message: \"\\303\\251\" } }\n"
       "members { name: \"m1\" member_id: 1 peer_urls: \"p\" client_urls: \"c1\" client_urls: \"c2\"\n"
       "  leader_priority: -1 deploy_path: \"/d\" binary_version: \"v\" git_hash: \"g\" dc_location: \"dc\" }\n"
       "leader { name: \"m1\" } extra_member { }\n"},
      {"plaxpb.TsoResponse", &plaxpb::TsoResponse::default_instance(), "plax_proto/plaxpb.proto",
       "header { } count: 64 timestamp { physical: 1700000000000 logical: 262143 extra_bits: 1 }\n"},
      {"metapb.Store", &metapb::Store::default_instance(), "plax_proto/metapb.proto",
       "id: 4 address: \"a\" state: Tombstone labels { key: \"k\" value: \"v\" } labels { }\n"
       "start_timestamp: -5 physically_destroyed: true node_state: Serving\n"},
      {"metapb.Region", &metapb::Region::default_instance(), "plax_proto/metapb.proto",
       "id: 1 start_key: \"\\000\" end_key: \"\\377\" counters { } peers { id: 2 store_id: 3 role: Learner }\n"
       "encryption_meta { key_id: 9 iv: \"\\001\" } frozen: true frozen_since: 5\n"},
  };
  for (const auto& c : cases) {
    const std::string theirs = protoc(std::string("--encode=") + c.type + " " + c.proto, c.text);
    // `New()` hands over a fresh message of the case's type, which the unique_ptr then owns.
    std::unique_ptr<google::protobuf::Message> ours(c.prototype->New());
    const auto r = decode_into(theirs, *ours, kPlaxRules);
    ASSERT_TRUE(r.ok()) << c.type << ": " << r.error().text;
    // Hex keeps a mismatch in binary data readable in the failure output.
    EXPECT_EQ(hex(encode(*ours)), hex(theirs)) << c.type;
  }
}

}  // namespace
}  // namespace vorn::proto_wire
