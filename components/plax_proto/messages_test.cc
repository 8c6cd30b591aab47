// The placement messages' byte tables: what each encodes to (write order,
// unpacked lists, two-byte tags, doubles that are and are not written, set
// but empty records, codes written as the caller set them), what each decodes
// from (packed, unpacked and mixed lists, a second occurrence replacing the
// first, undefined fields kept) and how each fails (closed enumerations with
// their number, wrong wire types). The real protoc reads our bytes as an
// independent decoder.
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "plax_proto/message_ops.h"
#include "plax_proto/plaxpb.pb.h"
#include "plax_proto/raft_serverpb.pb.h"
#include "plax_proto/replication_modepb.pb.h"
#include "plax_proto/resource_manager.pb.h"
#include "proto_wire/decode.h"
#include "proto_wire/encode.h"
#include "proto_wire/test_bytes.h"
#include "testing/protoc/protoc_runner.h"
#include "testing/temp_dir/temp_dir.h"

namespace plax_proto {
namespace {

namespace pw = vorn::proto_wire;
using google::protobuf::Message;
using pw::testing::bytes;
using pw::testing::cat;
using pw::testing::hex;

// A negative number goes out as a varint of its 64-bit two's complement: nine bytes of seven set
// bits each make 63 bits, and the final 0x01 supplies bit 63. That is why -1 takes ten bytes in
// the tables below.
const std::string kMinusOne = bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
// Doubles travel as eight little-endian bytes, so the sign and exponent come last: 1.0 is
// 0x3ff0000000000000 and ends in 0xf0 0x3f.
const std::string kDoubleOne = bytes({0, 0, 0, 0, 0, 0, 0xf0, 0x3f});
const std::string kDoubleOneAndAHalf = bytes({0, 0, 0, 0, 0, 0, 0xf8, 0x3f});
// Has to match the bits of numeric_limits' quiet_NaN, 0x7ff8000000000000, since the tables compare
// bytes and a NaN with another payload would fail them.
const std::string kQuietNan = bytes({0, 0, 0, 0, 0, 0, 0xf8, 0x7f});

// Builds a message of type M, lets `fill` set it, and returns it as a plain Message so that
// differing types fit one table. M has to be spelled out at the call, because a lambda gives the
// compiler nothing to deduce it from; it also fixes what auto& means in the generic lambdas.
template <typename M>
std::shared_ptr<Message> make(const std::function<void(M&)>& fill) {
  auto m = std::make_shared<M>();
  fill(*m);
  return m;
}

// One row of the encoding table. The message is shared rather than uniquely owned because a braced
// list copies its elements into the vector, and a unique_ptr could not be copied.
struct EncodeCase {
  const char* name;
  std::shared_ptr<Message> message;
  std::string want;
  // What protoc --decode_raw reads from the bytes; empty: not cross-checked.
  const char* raw = "";
};

// Builds the rows afresh at each call. The expected bytes are written by hand from the wire rules,
// where a tag is the field number times 8 plus the wire type (0 varint, 1 eight bytes, 2
// length-delimited), so field 3 is 0x18 as a varint and 0x1a as a record.
std::vector<EncodeCase> encode_cases() {
  using namespace plaxpb;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      // Unary requests.
      {"a request without a header is empty", make<GetStoreRequest>([](auto&) {}), ""},
      {"a set but empty header is a zero-length record",
       make<GetStoreRequest>([](auto& r) { set_header(r, RequestHeader()); }), bytes({0x0a, 0x00}),
       "1: \"\"\n"},
      {"header-only requests carry the header alone",
       make<GetGcSafePointRequest>([](auto& r) {
         // The header encodes to 0x08 0x01, two bytes, so its record in the request is tag 0x0a,
         // length 2, then those bytes.
         RequestHeader h;
         h.set_cluster_id(1);
         set_header(r, h);
       }),
       bytes({0x0a, 0x02, 0x08, 0x01})},
      {"GetAllStores: true is 0x10 0x01",
       make<GetAllStoresRequest>([](auto& r) { r.set_exclude_tombstones(true); }),
       bytes({0x10, 0x01})},
      {"GetAllStores: false is left out",
       make<GetAllStoresRequest>([](auto& r) { r.set_exclude_tombstones(false); }), ""},
      {"ScanRegions: limit -1 takes ten bytes",
       make<ScanRegionsRequest>([](auto& r) { r.set_limit(-1); }), cat({bytes({0x18}), kMinusOne}),
       "3: 18446744073709551615\n"},
      {"ScatterRegion: field 6 is one record per value, never packed",
       make<ScatterRegionRequest>([](auto& r) {
         // 300 needs two varint bytes: the low seven bits are 44, sent as 0xac with the
         // continuation bit, and 300 / 128 leaves 2. The tag 0x30 comes back before each value; a
         // packed list would have one 0x32 and a length instead.
         r.add_region_ids(1);
         r.add_region_ids(2);
         r.add_region_ids(300);
       }),
       bytes({0x30, 0x01, 0x30, 0x02, 0x30, 0xac, 0x02}), "6: 1\n6: 2\n6: 300\n"},
      {"GetOperator lays out like GetStore (operator)",
       make<GetOperatorRequest>([](auto& r) {
         // This row and the next expect identical bytes: both requests have the header as field 1
         // and a varint id as field 2, so only the path of a call tells them apart.
         r.mutable_header()->set_cluster_id(5);
         r.set_region_id(9);
       }),
       bytes({0x0a, 0x02, 0x08, 0x05, 0x10, 0x09})},
      {"GetOperator lays out like GetStore (store)",
       make<GetStoreRequest>([](auto& r) {
         r.mutable_header()->set_cluster_id(5);
         r.set_store_id(9);
       }),
       bytes({0x0a, 0x02, 0x08, 0x05, 0x10, 0x09})},
      {"UpdateServiceGcSafePoint: name bytes, a negative time to live, the safe point",
       make<UpdateServiceGcSafePointRequest>([](auto& r) {
         // The negative time to live must keep its sign through ten bytes; cutting it to 32 bits
         // before encoding would give a five-byte varint and fail here.
         r.set_service_name("gc");
         r.set_ttl_secs(-1);
         r.set_safe_point(7);
       }),
       cat({bytes({0x12, 0x02, 'g', 'c', 0x18}), kMinusOne, bytes({0x20, 0x07})})},
      {"ReportBatchSplit: one record per region, empty ones included",
       make<ReportBatchSplitRequest>([](auto& r) {
         // The second region is added and left empty. Elements of a repeated field are counted by
         // their records, so it still needs 0x12 0x00; leaving it out would turn two regions into
         // one.
         r.add_regions()->set_id(1);
         r.add_regions();
       }),
       bytes({0x12, 0x02, 0x08, 0x01, 0x12, 0x00})},
      {"AskBatchSplit and ReportMinResolvedTs: ascending scalars",
       make<AskBatchSplitRequest>([](auto& r) {
         r.mutable_region()->set_id(3);
         r.set_split_count(2);
       }),
       bytes({0x12, 0x02, 0x08, 0x03, 0x18, 0x02})},

      // Region heartbeat and buckets.
      {"RegionHeartbeat with only a header is the header's record",
       make<RegionHeartbeatRequest>([](auto& r) {
         RequestHeader h;
         h.set_cluster_id(3);
         set_header(r, h);
       }),
       bytes({0x0a, 0x02, 0x08, 0x03})},
      {"RegionHeartbeat: fields 16, 17, 18 have two-byte tags; empty query stats still go out",
       make<RegionHeartbeatRequest>([](auto& r) {
         // Calling the mutable accessor is enough to set the field, so an empty record goes out.
         // Tags from field 16 up no longer fit one byte: 16 * 8 + 2 is 130, sent as 0x82 0x01.
         r.mutable_query_stats();
         r.set_cpu_usage(1);
         r.set_approx_kv_size(2);
       }),
       bytes({0x82, 0x01, 0x00, 0x88, 0x01, 0x01, 0x90, 0x01, 0x02}),
       "16: \"\"\n17: 1\n18: 2\n"},
      {"RegionHeartbeat: 10, then 12 (no 11), 13, 14, 15",
       make<RegionHeartbeatRequest>([](auto& r) {
         // The tags to expect are 0x50, 0x62, 0x68, 0x70 and 0x7a. Fields 12 and 15 are records,
         // hence the 2 in the low bits; the step from 0x50 to 0x62 skips number 11.
         r.set_approx_size(1);
         r.mutable_interval()->set_end_secs(2);
         r.set_approx_keys(3);
         r.set_term(4);
         r.mutable_replication_status()->set_state_id(5);
       }),
       bytes({0x50, 0x01, 0x62, 0x02, 0x10, 0x02, 0x68, 0x03, 0x70, 0x04, 0x7a, 0x02, 0x10, 0x05})},
      {"QueryStats all zero is empty", make<QueryStats>([](auto&) {}), ""},
      {"TimeInterval from 0 to 1,700,000,000 is field 2 alone",
       make<TimeInterval>([](auto& t) { t.set_end_secs(1700000000); }),
       bytes({0x10, 0x80, 0xe2, 0xcf, 0xaa, 0x06})},
      {"ReportBuckets: header, counters, buckets",
       make<ReportBucketsRequest>([](auto& r) {
         // An empty header is set on purpose to show it is written as 0x0a 0x00. The period 1500
         // is 11 * 128 + 92, which gives 0xdc 0x0b.
         set_header(r, RequestHeader());
         r.mutable_region_counters()->set_range_counter(2);
         r.mutable_buckets()->set_period_ms(1500);
       }),
       bytes({0x0a, 0x00, 0x12, 0x02, 0x10, 0x02, 0x1a, 0x03, 0x28, 0xdc, 0x0b})},

      // Store heartbeat.
      {"StoreStats: field 23 unpacked under the tag 184 1",
       make<StoreStats>([](auto& s) {
         // The tag is 23 * 8 + 0 = 184, two bytes as 0xb8 0x01, and is repeated for each region.
         // The packed form would start with 186 instead; the decoding table feeds that one.
         s.add_damaged_regions(1);
         s.add_damaged_regions(2);
         s.add_damaged_regions(300);
       }),
       bytes({0xb8, 0x01, 0x01, 0xb8, 0x01, 0x02, 0xb8, 0x01, 0xac, 0x02}),
       "23: 1\n23: 2\n23: 300\n"},
      {"StoreStats: bools 9, 24, 27",
       make<StoreStats>([](auto& s) {
         // Field 9 still has a one-byte tag (72), while 24 and 27 give 192 and 216 and need two
         // bytes, so the row covers both tag sizes.
         s.set_is_busy(true);
         s.set_is_apply_busy(true);
         s.set_is_grpc_paused(true);
       }),
       bytes({0x48, 0x01, 0xc0, 0x01, 0x01, 0xd8, 0x01, 0x01}), "9: 1\n24: 1\n27: 1\n"},
      {"StoreStats: the last fields, 28 and 29",
       make<StoreStats>([](auto& s) {
         s.set_disk_used_size(1);
         s.set_network_slow_score(2);
       }),
       bytes({0xe0, 0x01, 0x01, 0xe8, 0x01, 0x02})},
      {"SlowTrend: 0.0 and -0.0 stay out, NaN and 1.5 go out",
       make<SlowTrend>([nan](auto& t) {
         // Both zeros must vanish and NaN must not: -0.0 compares equal to 0.0, NaN compares
         // unequal to everything. An encoder that looked at the bit pattern instead would write
         // -0.0, whose sign bit is set, and fail this row.
         t.set_cause_value(0.0);
         t.set_cause_rate(-0.0);
         t.set_result_value(nan);
         t.set_result_rate(1.5);
       }),
       cat({bytes({0x19}), kQuietNan, bytes({0x21}), kDoubleOneAndAHalf}),
       "3: 0x7ff8000000000000\n4: 0x3ff8000000000000\n"},
      {"StoreHeartbeat: an empty report set is a zero-length field 3",
       make<StoreHeartbeatRequest>([](auto& r) { set_store_report(r, StoreReport()); }),
       bytes({0x1a, 0x00})},
      {"StoreHeartbeat: statistics with only the interval's end",
       make<StoreHeartbeatRequest>([](auto& r) {
         // The statistics are built apart and then copied in, so the row also shows that an
         // interval installed by mut_interval survives the copy. Lengths nest: the interval takes
         // 6 bytes, its record 8, and that 8 is the length of field 2.
         StoreStats stats;
         mut_interval(stats).set_end_secs(1700000000);
         *r.mutable_stats() = stats;
       }),
       bytes({0x12, 0x08, 0x7a, 0x06, 0x10, 0x80, 0xe2, 0xcf, 0xaa, 0x06}),
       "2 {\n  15 {\n    2: 1700000000\n  }\n}\n"},
      {"StoreHeartbeat: without statistics no field 2; status as field 4",
       make<StoreHeartbeatRequest>([](auto& r) { r.mutable_dr_auto_sync_status()->set_state_id(1); }),
       bytes({0x22, 0x02, 0x10, 0x01})},

      // Replication and raft state.
      {"MergedRecord writes 3, 9, 4 in that order",
       make<raft_serverpb::MergedRecord>([](auto& m) {
         // The expected order is not ascending: field 9 goes out before field 4. Sorting fields by
         // number in the encoder would break this row, and the protoc text confirms the order
         // because --decode_raw prints records as they arrive.
         m.add_source_peers();
         m.add_source_removed_peers();
         m.set_target_region_id(5);
       }),
       bytes({0x1a, 0x00, 0x4a, 0x00, 0x20, 0x05}), "3: \"\"\n9: \"\"\n4: 5\n"},
      {"RegionLocalState: state code 0 and nothing else is empty",
       make<raft_serverpb::RegionLocalState>([](auto&) {}), ""},
      {"RegionLocalState: state code 2 is 8 2",
       make<raft_serverpb::RegionLocalState>(
           [](auto& s) { s.set_state(raft_serverpb::PeerTombstone); }),
       bytes({0x08, 0x02})},
      {"RegionLocalState: a code no value names goes out as the caller set it",
       make<raft_serverpb::RegionLocalState>(
           [](auto& s) { s.set_state(static_cast<raft_serverpb::PeerState>(200)); }),
       bytes({0x08, 0xc8, 0x01})},
      {"RegionReplicationStatus: the caller's code as it is",
       make<replication_modepb::RegionReplicationStatus>([](auto& s) {
         // The cast forces in a number the enumeration does not name. Encoding passes it through
         // unchanged, whereas the decoding fault table below expects unnamed numbers to be
         // refused.
         s.set_state(static_cast<replication_modepb::RegionReplicationState>(7));
         s.set_state_id(1);
       }),
       bytes({0x08, 0x07, 0x10, 0x01})},
      {"RaftLocalState: a set but all-zero hard state is 10 0",
       make<raft_serverpb::RaftLocalState>([](auto& s) { s.mutable_hard_state(); }),
       bytes({0x0a, 0x00})},

      // Resource manager.
      {"TokenBucketRequest: RU member with one 0.0 item",
       make<resource_manager::TokenBucketRequest>(
           [](auto& r) { r.mutable_request_ru()->add_items()->set_value(0.0); }),
       bytes({0x12, 0x02, 0x0a, 0x00}), "2 {\n  1: \"\"\n}\n"},
      {"TokenBucketRequest: RU member with one 1.0 item",
       make<resource_manager::TokenBucketRequest>(
           [](auto& r) { r.mutable_request_ru()->add_items()->set_value(1.0); }),
       cat({bytes({0x12, 0x0b, 0x0a, 0x09, 0x11}), kDoubleOne})},
      {"TokenBucketRequest: 1, 4, 5, 6, 7, then the oneof member",
       make<resource_manager::TokenBucketRequest>([](auto& r) {
         // The setters run in a jumbled order to show that it has no influence on the bytes. The
         // oneof member, field 3, is set first here and still written last, and it is written even
         // though it is empty, because being chosen counts as being set.
         r.mutable_request_raw_resource();
         r.mutable_keyspace_id();
         r.set_is_bulk(true);
         r.set_is_background(true);
         r.mutable_consumption();
         r.set_resource_group_name("g");
       }),
       bytes({0x0a, 0x01, 'g', 0x22, 0x00, 0x28, 0x01, 0x30, 0x01, 0x3a, 0x00, 0x1a, 0x00}),
       "1: \"g\"\n4: \"\"\n5: 1\n6: 1\n7: \"\"\n3: \"\"\n"},
      {"TokenBucketRequest: setting one member drops the other",
       make<resource_manager::TokenBucketRequest>([](auto& r) {
         // A oneof holds one member at a time: opening the second frees the first, so no 0x12
         // record may appear, only field 3 with its item.
         r.mutable_request_ru();
         r.mutable_request_raw_resource()->add_items()->set_kind(resource_manager::RawIoWriteFlow);
       }),
       bytes({0x1a, 0x04, 0x0a, 0x02, 0x08, 0x02})},
      {"Consumption: -0.0 is left out",
       make<resource_manager::Consumption>([](auto& c) { c.set_read_units(-0.0); }), ""},
      {"Consumption: NaN is written; u64 fields 9 and 10 after the doubles",
       make<resource_manager::Consumption>([nan](auto& c) {
         // NaN is written as the double of field 1 under tag 0x09. The count that follows is field
         // 10, whose tag is 10 * 8 = 0x50.
         c.set_read_units(nan);
         c.set_write_requests(3);
       }),
       cat({bytes({0x09}), kQuietNan, bytes({0x50, 0x03})})},
      {"RawResourceItem: the caller's kind code as it is",
       make<resource_manager::RawResourceItem>(
           [](auto& i) { i.set_kind(static_cast<resource_manager::RawResourceKind>(9)); }),
       bytes({0x08, 0x09})},
  };
}

// Fixture for the tests that run protoc. It gives them a directory of their own; the pure decoding
// tests need none and use a separate suite name, since a suite cannot mix TEST and TEST_F.
class PlaxMessages : public ::testing::Test {
 protected:
  // Reads bytes without any schema, so the result depends neither on our encoder nor on our .proto
  // files. It shows field numbers and order, but prints a varint as unsigned: -1 appears as
  // 18446744073709551615.
  std::string decode_raw(const std::string& input) {
    return vorn::testing::run_protoc(VORN_PROTOC_PATH, "--decode_raw", input, temp_.path());
  }

  vorn::testing::TempDir temp_{"plax_messages"};
};

// Checks each row in up to three ways: the bytes against the hand-written ones, the computed size
// against the bytes produced, and, where a text is given, protoc's reading of them.
TEST_F(PlaxMessages, EncodingByteTables) {
  for (const auto& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    // The cache is new for each message, so no sizes of an earlier row can leak into this one.
    pw::SizeCache cache;
    const size_t size = pw::compute_size(*c.message, cache);
    const std::string got = pw::encode(*c.message);
    EXPECT_EQ(hex(got), hex(c.want));
    // The size is computed apart from the encoding and must agree with it: nested records are
    // preceded by their length, so a wrong size would corrupt whatever encloses the message.
    EXPECT_EQ(size, got.size());
    // Rows that encode to nothing leave the text empty too, as protoc would have no record to
    // print.
    if (*c.raw != '\0') {
      EXPECT_EQ(decode_raw(got), c.raw);
    }
  }
}

// One row of the decoding table. `type` points at the default instance of a message class, which
// lives for the whole program; it is not owned and serves only as the prototype for new messages.
struct DecodeCase {
  const char* name;
  const Message* type;
  std::string input;
  // Checks the decoded message.
  std::function<void(const Message&)> check;
};

// Wraps a check on M so that it fits the common signature. The cast to a reference throws
// std::bad_cast when a row pairs a prototype with a check for another type, so such a slip cannot
// pass unnoticed.
template <typename M>
std::function<void(const Message&)> expect(std::function<void(const M&)> f) {
  return [f](const Message& m) { f(dynamic_cast<const M&>(m)); };
}

TEST(PlaxMessagesDecode, DecodingByteTables) {
  using namespace plaxpb;
  // Three spellings of the same list 1, 2, 3. Packed is one 0x1a record of three bytes; unpacked
  // repeats the tag 0x18; mixed sends 1 alone and then packs 2 and 3. A decoder has to append
  // across all of them, so one check serves the three rows.
  const std::string packed_123 = bytes({0x1a, 0x03, 0x01, 0x02, 0x03});
  const std::string unpacked_123 = bytes({0x18, 0x01, 0x18, 0x02, 0x18, 0x03});
  const std::string mixed_123 = bytes({0x18, 0x01, 0x1a, 0x02, 0x02, 0x03});
  auto ask_split_123 = expect<AskSplitResponse>([](const AskSplitResponse& r) {
    // ASSERT_EQ leaves only this lambda, not the test. It keeps the index reads below from running
    // past a list that came out too short.
    ASSERT_EQ(r.new_peer_ids_size(), 3);
    EXPECT_EQ(r.new_peer_ids(0), 1u);
    EXPECT_EQ(r.new_peer_ids(1), 2u);
    EXPECT_EQ(r.new_peer_ids(2), 3u);
  });
  const DecodeCase cases[] = {
      {"AskSplit field 3 packed", &AskSplitResponse::default_instance(), packed_123, ask_split_123},
      {"AskSplit field 3 unpacked", &AskSplitResponse::default_instance(), unpacked_123,
       ask_split_123},
      {"AskSplit field 3 mixed", &AskSplitResponse::default_instance(), mixed_123, ask_split_123},
      {"SplitId field 2 mixed", &AskBatchSplitResponse::default_instance(),
       bytes({0x12, 0x07, 0x08, 0x04, 0x10, 0x01, 0x12, 0x01, 0x02}),
       expect<AskBatchSplitResponse>([](const AskBatchSplitResponse& r) {
         // The seven bytes hold region id 4, then peer 1 as a plain varint (0x10 0x01) and peer 2
         // as a packed list of one (0x12 0x01 0x02).
         ASSERT_EQ(r.ids_size(), 1);
         EXPECT_EQ(r.ids(0).new_region_id(), 4u);
         ASSERT_EQ(r.ids(0).new_peer_ids_size(), 2);
         EXPECT_EQ(r.ids(0).new_peer_ids(1), 2u);
       })},
      {"GetStore: a second store replaces the first whole", &GetStoreResponse::default_instance(),
       bytes({0x12, 0x05, 0x08, 0x01, 0x12, 0x01, 'a', 0x12, 0x02, 0x08, 0x02}),
       expect<GetStoreResponse>([](const GetStoreResponse& r) {
         // Stock protobuf merges a repeated occurrence of a single submessage, which would leave
         // the address "a" from the first store beside id 2. These rules replace it whole, and the
         // empty address is what proves it.
         EXPECT_EQ(r.store().id(), 2u);
         EXPECT_EQ(r.store().address(), "");
       })},
      {"GetStore: StoreStats field 23 packed under the tag 186 1",
       &GetStoreResponse::default_instance(),
       bytes({0x1a, 0x07, 0xba, 0x01, 0x04, 0x01, 0x02, 0xac, 0x02}),
       expect<GetStoreResponse>([](const GetStoreResponse& r) {
         // 23 * 8 + 2 is 186, sent as 0xba 0x01. The list's four bytes are 1, 2 and the two-byte
         // 300, so its length counts bytes, not elements.
         ASSERT_EQ(r.stats().damaged_regions_size(), 3);
         EXPECT_EQ(r.stats().damaged_regions(2), 300u);
       })},
      {"GetStore: the statistics' doubles", &GetStoreResponse::default_instance(),
       cat({bytes({0x1a, 0x0c, 0xd2, 0x01, 0x09, 0x21}), kDoubleOneAndAHalf}),
       expect<GetStoreResponse>([](const GetStoreResponse& r) {
         // The trend is field 26, with tag 26 * 8 + 2 = 210 as 0xd2 0x01. Its nine bytes are the
         // tag 0x21 and the double, and the three bytes in front bring the statistics to 12.
         EXPECT_EQ(r.stats().slow_trend().result_rate(), 1.5);
       })},
      {"GetAllStores: two stores in order", &GetAllStoresResponse::default_instance(),
       bytes({0x12, 0x02, 0x08, 0x01, 0x12, 0x00}),
       expect<GetAllStoresResponse>([](const GetAllStoresResponse& r) {
         // The second store is a zero-length record and still counts as an element, with its id at
         // the default 0.
         ASSERT_EQ(r.stores_size(), 2);
         EXPECT_EQ(r.stores(0).id(), 1u);
         EXPECT_EQ(r.stores(1).id(), 0u);
       })},
      {"ScanRegions: the regions of field 4 with their leaders",
       &ScanRegionsResponse::default_instance(),
       bytes({0x22, 0x08, 0x0a, 0x02, 0x08, 0x07, 0x12, 0x02, 0x08, 0x08}),
       expect<ScanRegionsResponse>([](const ScanRegionsResponse& r) {
         ASSERT_EQ(r.regions_size(), 1);
         EXPECT_EQ(r.regions(0).region().id(), 7u);
         EXPECT_EQ(r.regions(0).leader().id(), 8u);
       })},
      {"UpdateServiceGcSafePoint: the minimal safe point",
       &UpdateServiceGcSafePointResponse::default_instance(),
       cat({bytes({0x12, 0x01, 's', 0x18}), kMinusOne, bytes({0x20, 0x09})}),
       expect<UpdateServiceGcSafePointResponse>([](const UpdateServiceGcSafePointResponse& r) {
         EXPECT_EQ(r.ttl_secs(), -1);
         EXPECT_EQ(r.min_safe_point(), 9u);
       })},
      {"GetOperator: every listed status", &GetOperatorResponse::default_instance(),
       bytes({0x20, 0x04, 0x2a, 0x01, 'k'}),
       expect<GetOperatorResponse>([](const GetOperatorResponse& r) {
         // 4 is accepted here; the fault table uses 5 on the same field and expects a refusal.
         EXPECT_EQ(r.status(), OperatorRunning);
         EXPECT_EQ(r.kind(), "k");
       })},
      {"RegionHeartbeat: an empty ChangePeerV2", &RegionHeartbeatResponse::default_instance(),
       bytes({0x4a, 0x00}),
       expect<RegionHeartbeatResponse>([](const RegionHeartbeatResponse& r) {
         // A zero-length record must still set the field: an answer with an empty change list
         // differs from one without the field, and only has_change_peer_v2 tells them apart.
         EXPECT_TRUE(r.has_change_peer_v2());
         EXPECT_EQ(r.change_peer_v2().change_peers_size(), 0);
       })},
      {"RegionHeartbeat: two changes in arrival order", &RegionHeartbeatResponse::default_instance(),
       bytes({0x4a, 0x08, 0x0a, 0x02, 0x10, 0x02, 0x0a, 0x02, 0x10, 0x01}),
       expect<RegionHeartbeatResponse>([](const RegionHeartbeatResponse& r) {
         // The codes arrive as 2 and then 1, so a decoder that sorted or reversed the changes
         // would be caught.
         ASSERT_EQ(r.change_peer_v2().change_peers_size(), 2);
         EXPECT_EQ(r.change_peer_v2().change_peers(0).change_kind(), PeerAddLearner);
         EXPECT_EQ(r.change_peer_v2().change_peers(1).change_kind(), PeerRemove);
       })},
      {"RegionHeartbeat: three split keys, an empty one included",
       &RegionHeartbeatResponse::default_instance(),
       bytes({0x42, 0x0a, 0x08, 0x02, 0x12, 0x01, 'a', 0x12, 0x00, 0x12, 0x01, 'b'}),
       expect<RegionHeartbeatResponse>([](const RegionHeartbeatResponse& r) {
         // The empty key in the middle is 0x12 0x00. Dropping it would shift "b" to index 1, which
         // is why all three positions are checked.
         EXPECT_EQ(r.split_region().policy(), SplitUseKey);
         ASSERT_EQ(r.split_region().split_keys_size(), 3);
         EXPECT_EQ(r.split_region().split_keys(0), "a");
         EXPECT_EQ(r.split_region().split_keys(1), "");
         EXPECT_EQ(r.split_region().split_keys(2), "b");
       })},
      {"StoreHeartbeat: recovery lists packed and unpacked",
       &StoreHeartbeatResponse::default_instance(),
       bytes({0x1a, 0x03, '7', '.', '1', 0x2a, 0x09, 0x18, 0x05, 0x1a, 0x01, 0x06, 0x2a, 0x00,
              0x30, 0x02, 0x32, 0x02, 0x08, 0x03, 0x40, 0x03}),
       expect<StoreHeartbeatResponse>([](const StoreHeartbeatResponse& r) {
         // The recovery plan is nine bytes long and ends with the 0x30 0x02 that opens the second
         // line of the input. The same tag shape then matters outside it: 0x32 is field 6 of the
         // answer itself, the awakened regions.
         EXPECT_EQ(r.cluster_version(), "7.1");
         ASSERT_EQ(r.recovery_plan().tombstones_size(), 2);
         EXPECT_EQ(r.recovery_plan().tombstones(1), 6u);
         EXPECT_TRUE(r.recovery_plan().has_force_leader());
         ASSERT_EQ(r.awaken_regions().abnormal_stores_size(), 1);
         EXPECT_EQ(r.state(), StoreStateStopping);
       })},
      {"Bootstrap: mode 1 without field 2", &BootstrapResponse::default_instance(),
       bytes({0x12, 0x02, 0x08, 0x01}),
       expect<BootstrapResponse>([](const BootstrapResponse& r) {
         // The mode announces details that are not there. Decoding does not tie the two fields
         // together; a reader has to ask has_dr_auto_sync before using them.
         EXPECT_EQ(r.replication_status().mode(), replication_modepb::DrAutoSyncMode);
         EXPECT_FALSE(r.replication_status().has_dr_auto_sync());
       })},
      {"PutStore: DrAutoSync field 4 as the ten-byte -1", &PutStoreResponse::default_instance(),
       cat({bytes({0x12, 0x0d, 0x12, 0x0b, 0x20}), kMinusOne}),
       expect<PutStoreResponse>([](const PutStoreResponse& r) {
         // A 32-bit field still receives a negative number as ten bytes, sign-extended to 64 bits,
         // and must come back as -1 rather than fail as too long.
         EXPECT_EQ(r.replication_status().dr_auto_sync().wait_sync_timeout_hint(), -1);
       })},
      {"PutStore: DrAutoSync field 4 keeps the low 32 bits", &PutStoreResponse::default_instance(),
       bytes({0x12, 0x0a, 0x12, 0x08, 0x20, 0x85, 0x80, 0x80, 0x80, 0x10, 0x30, 0x01}),
       expect<PutStoreResponse>([](const PutStoreResponse& r) {
         // The varint is 5 + 16 * 2^28, that is 2^32 + 5. Excess high bits are cut off without an
         // error, leaving 5. The flag after it shows that all five bytes were consumed and the
         // next tag was found.
         EXPECT_EQ(r.replication_status().dr_auto_sync().wait_sync_timeout_hint(), 5);
         EXPECT_TRUE(r.replication_status().dr_auto_sync().pause_region_split());
       })},
      {"StoreHeartbeat: DrAutoSync field 5 as 7, then 8 and 9 packed",
       &StoreHeartbeatResponse::default_instance(),
       bytes({0x12, 0x08, 0x12, 0x06, 0x28, 0x07, 0x2a, 0x02, 0x08, 0x09}),
       expect<StoreHeartbeatResponse>([](const StoreHeartbeatResponse& r) {
         const auto& s = r.replication_status().dr_auto_sync().available_stores();
         ASSERT_EQ(s.size(), 3);
         EXPECT_EQ(s[0], 7u);
         EXPECT_EQ(s[1], 8u);
         EXPECT_EQ(s[2], 9u);
       })},
      {"TokenBuckets: a second Error replaces the first",
       &resource_manager::TokenBucketsResponse::default_instance(),
       bytes({0x0a, 0x03, 0x0a, 0x01, 'a', 0x0a, 0x00}),
       expect<resource_manager::TokenBucketsResponse>(
           [](const resource_manager::TokenBucketsResponse& r) {
             // The second Error is empty, so the old message "a" must go while the field itself
             // stays set.
             EXPECT_TRUE(r.has_error());
             EXPECT_EQ(r.error().message(), "");
           })},
      {"TokenBuckets: grants with their buckets and settings",
       &resource_manager::TokenBucketsResponse::default_instance(),
       cat({bytes({0x12, 0x1a, 0x0a, 0x01, 'g', 0x12, 0x11, 0x12, 0x0d, 0x0a, 0x02, 0x08, 0x05,
                   0x11}),
            kDoubleOne, bytes({0x18}), bytes({0x02}), bytes({0x22, 0x02, 0x08, 0x03})}),
       expect<resource_manager::TokenBucketsResponse>(
           [](const resource_manager::TokenBucketsResponse& r) {
             // The lengths count inwards: the grant is 26 bytes, made of 3 for the name, 19 for
             // the RU bucket and 4 for the keyspace. The bucket's 17 are 15 for the tokens and 2
             // for the trickle time. Changing a value's size means adjusting each enclosing
             // length.
             ASSERT_EQ(r.responses_size(), 1);
             const auto& g = r.responses(0);
             EXPECT_EQ(g.resource_group_name(), "g");
             ASSERT_EQ(g.granted_ru_tokens_size(), 1);
             EXPECT_EQ(g.granted_ru_tokens(0).granted_tokens().settings().fill_rate(), 5u);
             EXPECT_EQ(g.granted_ru_tokens(0).granted_tokens().tokens(), 1.0);
             EXPECT_EQ(g.granted_ru_tokens(0).trickle_time_ms(), 2);
             EXPECT_EQ(g.keyspace_id().value(), 3u);
           })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New() on the prototype yields an empty message of the same class, owned here, so rows cannot
    // affect one another.
    std::unique_ptr<Message> m(c.type->New());
    auto r = pw::decode_into(c.input, *m, pw::kPlaxRules);
    // A failed decode ends the whole test, not just the row, because the check would then read an
    // unusable message. The trace names the row at fault.
    ASSERT_TRUE(r.ok()) << r.error().text;
    c.check(*m);
  }
}

// Feeds broken input and expects a refusal however deep the fault lies: the header's error type,
// for instance, sits two records down. Enumerations are closed under these rules, while stock
// proto3 would keep an unnamed number.
TEST(PlaxMessagesDecode, FaultsFailTheWholeAnswerWithTheirKindAndNumber) {
  using namespace plaxpb;
  using Kind = pw::DecodeErrorKind;
  const struct {
    const char* name;
    const Message* type;
    std::string input;
    // The expected fault. Among the rows, 0xff can never occur in UTF-8, 0xc3 starts a two-byte
    // character that is not finished, and the cut region promises 5 bytes but brings 1.
    Kind kind;
    // Read only for kInvalidEnumValue; the other rows carry 0 as filler. It is signed so that the
    // ten-byte -1 is expected as -1 and not as a huge unsigned number.
    int64_t enum_value;
  } cases[] = {
      {"GetOperator status 5", &GetOperatorResponse::default_instance(), bytes({0x20, 0x05}),
       Kind::kInvalidEnumValue, 5},
      {"GetOperator status -1", &GetOperatorResponse::default_instance(),
       cat({bytes({0x20}), kMinusOne}), Kind::kInvalidEnumValue, -1},
      {"header error type 13", &GetAllStoresResponse::default_instance(),
       bytes({0x0a, 0x04, 0x12, 0x02, 0x08, 0x0d}), Kind::kInvalidEnumValue, 13},
      {"ChangePeer kind 3", &RegionHeartbeatResponse::default_instance(),
       bytes({0x12, 0x02, 0x10, 0x03}), Kind::kInvalidEnumValue, 3},
      {"SplitRegion policy 3", &RegionHeartbeatResponse::default_instance(),
       bytes({0x42, 0x02, 0x08, 0x03}), Kind::kInvalidEnumValue, 3},
      {"StoreHeartbeat field 8 is 4", &StoreHeartbeatResponse::default_instance(),
       bytes({0x40, 0x04}), Kind::kInvalidEnumValue, 4},
      {"ControlGrpc event 2", &StoreHeartbeatResponse::default_instance(),
       bytes({0x3a, 0x02, 0x08, 0x02}), Kind::kInvalidEnumValue, 2},
      {"ControlGrpc event -1", &StoreHeartbeatResponse::default_instance(),
       cat({bytes({0x3a, 0x0b, 0x08}), kMinusOne}), Kind::kInvalidEnumValue, -1},
      {"ReplicationStatus mode 2", &BootstrapResponse::default_instance(),
       bytes({0x12, 0x02, 0x08, 0x02}), Kind::kInvalidEnumValue, 2},
      {"DrAutoSync state 4", &StoreHeartbeatResponse::default_instance(),
       bytes({0x12, 0x04, 0x12, 0x02, 0x10, 0x04}), Kind::kInvalidEnumValue, 4},
      {"GrantedRuTokenBucket kind 1", &resource_manager::TokenBucketsResponse::default_instance(),
       bytes({0x12, 0x04, 0x12, 0x02, 0x08, 0x01}), Kind::kInvalidEnumValue, 1},
      {"GrantedRawResourceTokenBucket kind 3",
       &resource_manager::TokenBucketsResponse::default_instance(),
       bytes({0x12, 0x04, 0x1a, 0x02, 0x08, 0x03}), Kind::kInvalidEnumValue, 3},
      {"a Store state 3 inside GetAllStores", &GetAllStoresResponse::default_instance(),
       bytes({0x12, 0x02, 0x18, 0x03}), Kind::kInvalidEnumValue, 3},
      {"SlowTrend field sent as a varint", &GetStoreResponse::default_instance(),
       bytes({0x1a, 0x05, 0xd2, 0x01, 0x02, 0x08, 0x01}), Kind::kUnexpectedWireType, 0},
      {"TokenLimitSettings field 3 as a varint",
       &resource_manager::TokenBucketsResponse::default_instance(),
       bytes({0x12, 0x08, 0x12, 0x06, 0x12, 0x04, 0x0a, 0x02, 0x18, 0x01}),
       Kind::kUnexpectedWireType, 0},
      {"a known varint field length-delimited", &AllocIdResponse::default_instance(),
       bytes({0x12, 0x01, 0x01}), Kind::kUnexpectedWireType, 0},
      {"cluster version not UTF-8", &StoreHeartbeatResponse::default_instance(),
       bytes({0x1a, 0x01, 0xff}), Kind::kInvalidUtf8, 0},
      {"DrAutoSync label not UTF-8", &PutStoreResponse::default_instance(),
       bytes({0x12, 0x05, 0x12, 0x03, 0x0a, 0x01, 0xc3}), Kind::kInvalidUtf8, 0},
      {"a region cut short", &GetRegionResponse::default_instance(), bytes({0x12, 0x05, 0x08}),
       Kind::kUnexpectedEof, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> m(c.type->New());
    auto r = pw::decode_into(c.input, *m, pw::kPlaxRules);
    // Must stop here if decoding succeeded, since the lines below read the error, which a success
    // does not have.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    // The text is exactly the one for the kind, without a field name or position, so callers have
    // to take the number from enum_value.
    EXPECT_EQ(r.error().text, pw::decode_error_kind_text(c.kind));
    if (c.kind == Kind::kInvalidEnumValue) {
      EXPECT_EQ(r.error().enum_value, c.enum_value);
    }
    // No partly decoded answer is handed on.
    EXPECT_EQ(m->ByteSizeLong(), 0u);
  }
}

// A field the schema does not define must survive a round trip, though not in its place: it
// arrives third and leaves last.
TEST_F(PlaxMessages, GetRegionKeepsItsUndefinedFieldFourAndWritesItBack) {
  // header {}, field 4 (undefined) between the region and the leader.
  const std::string input = bytes({0x0a, 0x00, 0x12, 0x02, 0x08, 0x07, 0x22, 0x02, 0x08, 0x01,
                                   0x1a, 0x02, 0x08, 0x03});
  // The leader comes after the undefined field in the input, so reading its id shows that the
  // decoder stepped over field 4 by its length and carried on.
  plaxpb::GetRegionResponse r;
  ASSERT_TRUE(pw::decode_into(input, r, pw::kPlaxRules).ok());
  EXPECT_EQ(r.region().id(), 7u);
  EXPECT_EQ(r.leader().id(), 3u);
  // Known fields first, the kept field 4 after them, its bytes unchanged.
  const std::string again = pw::encode(r);
  EXPECT_EQ(hex(again), hex(bytes({0x0a, 0x00, 0x12, 0x02, 0x08, 0x07, 0x1a, 0x02, 0x08, 0x03,
                                   0x22, 0x02, 0x08, 0x01})));
  // protoc has no schema here and prints field 4 like the others, as a nested record holding 1: 1,
  // which shows the kept bytes still parse.
  EXPECT_EQ(decode_raw(again), "1: \"\"\n2 {\n  1: 7\n}\n3 {\n  1: 3\n}\n4 {\n  1: 1\n}\n");
}

// protoc writes from the schema; we decode its bytes and write them back the
// same (the fields below are all in declaration order, lists unpacked).
TEST_F(PlaxMessages, ProtocsAnswersDecodeAndComeBackTheSame) {
  // Each row names the same message twice, once as the full name protoc looks up in `proto` and
  // once as the prototype we decode into; the two must agree. Text fields have to follow the
  // schema's order, because the comparison at the end is byte for byte.
  const struct {
    const char* type;
    const Message* prototype;
    const char* proto;
    const char* text;
  } cases[] = {
      {"plaxpb.GetRegionResponse", &plaxpb::GetRegionResponse::default_instance(),
       "plax_proto/plaxpb.proto",
       "header { cluster_id: 1 } region { id: 7 start_key: \"a\" peers { id: 1 store_id: 2 } }\n"
       "leader { id: 1 store_id: 2 } down_peers { peer { id: 3 } down_seconds: 60 }\n"
       "pending_peers { id: 4 role: Learner } buckets { keys: \"\" keys: \"k\" stats { read_bytes: 1 "
       "read_bytes: 300 } period_ms: 1000 }\n"},
      {"plaxpb.StoreHeartbeatResponse", &plaxpb::StoreHeartbeatResponse::default_instance(),
       "plax_proto/plaxpb.proto",
       "header { error { type: DataCompacted message: \"x\" } }\n"
       "replication_status { mode: DrAutoSyncMode dr_auto_sync { label_key: \"zone\" state: "
       "StateSyncRecover state_id: 3 wait_sync_timeout_hint: -2 available_stores: 1 "
       "available_stores: 2 pause_region_split: true } }\n"
       "cluster_version: \"7.5.1\" require_detailed_report: true\n"
       "recovery_plan { creates { id: 1 } tombstones: 5 demote_failed_voters { region_id: 2 peers "
       "{ id: 3 } } force_leader { failed_stores: 4 enter_force_leaders: 5 } step: 6 }\n"
       "awaken_regions { abnormal_stores: 7 } control_grpc { ctrl_event: GrpcResume } state: "
       "StoreStateSlow\n"},
      {"plaxpb.GetStoreResponse", &plaxpb::GetStoreResponse::default_instance(),
       "plax_proto/plaxpb.proto",
       "store { id: 3 } stats { store_id: 3 is_busy: true interval { end_secs: 9 } cpu_usages { "
       "key: \"a\" value: 1 } peer_stats { region_id: 1 query_stats { gets: 2 } } "
       "damaged_regions: 1 damaged_regions: 300 snapshot_stats { total_secs: 4 } slow_trend { "
       "cause_value: 1.5 result_rate: -2 } network_slow_score: 8 }\n"},
      {"resource_manager.TokenBucketsResponse",
       &resource_manager::TokenBucketsResponse::default_instance(),
       "plax_proto/resource_manager.proto",
       "error { message: \"slow down\" } responses { resource_group_name: \"g\" granted_ru_tokens "
       "{ granted_tokens { settings { fill_rate: 5 burst_limit: -1 max_tokens: 2.5 } tokens: 1 } "
       "trickle_time_ms: 3 } granted_raw_resource_tokens { kind: RawIoWriteFlow } keyspace_id { "
       "value: 4 } }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // protoc turns the text into bytes using the schema files, so these inputs owe nothing to our
    // encoder. The .proto path is relative to the --proto_path root.
    const std::string theirs = vorn::testing::run_protoc(
        VORN_PROTOC_PATH,
        std::string("--proto_path='") + VORN_PROTO_ROOT + "' --encode=" + c.type + " " + c.proto, c.text,
        temp_.path());
    std::unique_ptr<Message> ours(c.prototype->New());
    const auto r = pw::decode_into(theirs, *ours, pw::kPlaxRules);
    ASSERT_TRUE(r.ok()) << r.error().text;
    // Comparing whole encodings catches a field our decoder drops or alters even though no row
    // checks values one by one.
    EXPECT_EQ(hex(pw::encode(*ours)), hex(theirs));
  }
}

TEST(PlaxMessageOps, SettersReplaceWhatWasSetAndTheIntervalInstallsItself) {
  plaxpb::StoreHeartbeatRequest r;
  plaxpb::RequestHeader first;
  first.set_cluster_id(1);
  // Set only on the first header. The second leaves it unset, so an empty name afterwards
  // distinguishes replacing from merging, which would have kept "old".
  first.set_origin_name("old");
  plaxpb::set_header(r, first);
  plaxpb::RequestHeader second;
  second.set_cluster_id(2);
  plaxpb::set_header(r, second);
  EXPECT_EQ(r.header().cluster_id(), 2u);
  EXPECT_EQ(r.header().origin_name(), "");

  plaxpb::StoreReport report;
  report.add_peer_reports()->set_applied_index(4);
  report.add_peer_reports();
  plaxpb::set_store_report(r, report);
  // An empty report takes the place of one with two peer reports. The field must remain set, as
  // the report's presence is separate from its content.
  plaxpb::set_store_report(r, plaxpb::StoreReport());
  EXPECT_TRUE(r.has_store_report());
  EXPECT_EQ(r.store_report().peer_reports_size(), 0);

  plaxpb::StoreStats stats;
  EXPECT_FALSE(stats.has_interval());
  plaxpb::mut_interval(stats).set_end_secs(9);
  EXPECT_TRUE(stats.has_interval());
  // The second call finds the interval set and must hand out the same one; clearing it every time
  // would lose the end written just before.
  plaxpb::mut_interval(stats).set_start_secs(3);
  EXPECT_EQ(stats.interval().end_secs(), 9u);  // a set interval is kept
  // Clearing may leave the old submessage allocated with its contents, so the next mut_interval
  // has to start from an empty one.
  stats.clear_interval();
  EXPECT_EQ(plaxpb::mut_interval(stats).end_secs(), 0u);  // nothing left from before
}

// Walks one message through growing states, each step building on the one before, so the order of
// the steps matters.
TEST(PlaxMessageOps, ReportBucketsResponseTextForm) {
  plaxpb::ReportBucketsResponse r;
  EXPECT_EQ(plaxpb::debug_text(r), "");
  r.mutable_header();
  EXPECT_EQ(plaxpb::debug_text(r), "header {}");
  r.mutable_header()->set_cluster_id(7);
  EXPECT_EQ(plaxpb::debug_text(r), "header { cluster_id: 7 }");
  // An error that is set but empty is printed as "error {}": submessages appear by presence.
  r.mutable_header()->mutable_error();
  EXPECT_EQ(plaxpb::debug_text(r), "header { cluster_id: 7 error {} }");
  // Scalars follow the opposite rule: back at 0, the cluster id disappears from the text although
  // it was set explicitly.
  r.mutable_header()->set_cluster_id(0);
  r.mutable_header()->mutable_error()->set_type(plaxpb::RegionsNotContainAllKeyRange);
  // Tab, quote, backslash, newline and carriage return get letter or symbol escapes; other bytes
  // outside printable ASCII become three octal digits, so 0xc3 is \303 and the two UTF-8 bytes of
  // one character are escaped separately. The ~ stays as it is, and as a non-hex character it also
  // ends the \xa9 escape in this literal.
  r.mutable_header()->mutable_error()->set_message("a\t\"\\\n\r\x01\xc3\xa9~");
  EXPECT_EQ(plaxpb::debug_text(r),
            "header { error { type: RegionsNotContainAllKeyRange message: "
            "\"a\\t\\\"\\\\\\n\\r\\001\\303\\251~\" } }");
}

}  // namespace
}  // namespace plax_proto
