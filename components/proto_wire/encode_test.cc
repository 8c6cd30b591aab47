// The descriptor-driven encoder: the byte tables of the placement protocol's
// edge cases, where it parts from protobuf's serializer, and the two passes.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "plax_proto/metapb.pb.h"
#include "plax_proto/plaxpb.pb.h"
#include "plax_proto/testing/wire_test.pb.h"
#include "proto_wire/decode.h"
#include "proto_wire/encode.h"
#include "proto_wire/test_bytes.h"

namespace vorn::proto_wire {
namespace {

using testing::bytes;
using testing::cat;
using testing::hex;

// The IEEE 754 bits of 1.0 are 0x3ff0000000000000, listed low-order byte first as a 64-bit wire
// value is sent.
const std::string kDoubleOne = bytes({0, 0, 0, 0, 0, 0, 0xf0, 0x3f});

// Gives a nested message followed by a scalar: the header's body is 08 01, so its record is 0a 02
// 08 01, and the count adds 10 01. The request serves both the byte table and the comparison of
// the two paths.
plaxpb::TsoRequest first_tso_request() {
  plaxpb::TsoRequest r;
  r.mutable_header()->set_cluster_id(1);
  r.set_count(1);
  return r;
}

// Lets a table row build its message inline. The generic lambdas capture nothing, so they convert
// to this function pointer, which also fixes their auto parameter as Shapes.
plax_proto_testing::Shapes shapes(void (*fill)(plax_proto_testing::Shapes&)) {
  plax_proto_testing::Shapes s;
  fill(s);
  return s;
}

// Holds the encoder's output rather than the message, so every row is encoded while the table is
// being built, before the first comparison runs.
struct ByteCase {
  const char* name;
  std::string encoded;
  std::string want;
};

TEST(PlaxEncode, ByteTables) {
  plaxpb::GetMembersRequest empty_header;
  // Calling the mutable accessor is enough to mark the header as set, though nothing is put in it.
  // It must then appear as a key with length 0, unlike the untouched request, which encodes to
  // nothing.
  empty_header.mutable_header();
  metapb::Region zero_counters;
  zero_counters.mutable_counters();
  metapb::BucketStats stats;
  stats.add_read_bytes(1);
  // 300 does not fit in seven bits: the low seven are 0x2c, sent as 0xac with the continuation
  // bit, and the rest is 2. The key 08 is repeated before each element.
  stats.add_read_bytes(300);
  plaxpb::Member urls;
  urls.add_client_urls("a");
  // The empty string sits between two others so that a dropped element would show. Elements of a
  // list are never skipped for being default.
  urls.add_client_urls("");
  urls.add_client_urls("b");
  metapb::Store destroyed;
  destroyed.set_physically_destroyed(true);
  metapb::Buckets keys;
  keys.add_keys("");
  keys.add_keys("k");
  // The fields are set here in number order but expected in declaration order, with the third one
  // first. The set but empty second message still takes its place at the end.
  plax_proto_testing::Unordered unordered;
  unordered.set_first(1);
  unordered.mutable_second();
  unordered.set_third(3);

  const ByteCase cases[] = {
      // Part of the connection: an empty GetMembers request is an empty body.
      {"GetMembersRequest", encode(plaxpb::GetMembersRequest()), ""},
      {"set but empty header", encode(empty_header), bytes({0x0a, 0x00})},
      {"first TsoRequest", encode(first_tso_request()),
       bytes({0x0a, 0x02, 0x08, 0x01, 0x10, 0x01})},
      {"default Store", encode(metapb::Store()), ""},
      {"Store physically destroyed", encode(destroyed), bytes({0x60, 0x01})},
      {"Region counters set but zero", encode(zero_counters), bytes({0x22, 0x00})},
      {"BucketStats unpacked", encode(stats), bytes({0x08, 0x01, 0x08, 0xac, 0x02})},
      {"empty repeated string elements written", encode(urls),
       bytes({0x22, 0x01, 'a', 0x22, 0x00, 0x22, 0x01, 'b'})},
      {"empty bucket keys written", encode(keys), bytes({0x1a, 0x00, 0x1a, 0x01, 'k'})},
      {"declaration order", encode(unordered), bytes({0x18, 0x03, 0x08, 0x01, 0x12, 0x00})},
      {"negative int32 takes ten bytes",
       encode(shapes([](auto& s) { s.set_delta(-1); })),
       cat({bytes({0x28}), std::string(9, '\xff'), bytes({0x01})})},
      {"-0.0 left out", encode(shapes([](auto& s) { s.set_ratio(-0.0); })), ""},
      {"1.0", encode(shapes([](auto& s) { s.set_ratio(1.0); })), cat({bytes({0x31}), kDoubleOne})},
      {"NaN written",
       encode(shapes([](auto& s) { s.set_ratio(std::numeric_limits<double>::quiet_NaN()); })).substr(0, 1),
       bytes({0x31})},
      {"oneof member set to zero", encode(shapes([](auto& s) { s.set_plain(0); })),
       bytes({0x18, 0x00})},
      {"oneof message member set but empty",
       encode(shapes([](auto& s) { s.mutable_second(); })), bytes({0x12, 0x00})},
      {"repeated scalars unpacked",
       encode(shapes([](auto& s) {
         s.add_counts(1);
         s.add_counts(2);
         // An enum list follows the same rule as an integer list, each element getting its own key
         // and varint.
         s.add_colours(plax_proto_testing::Blue);
       })),
       bytes({0x20, 0x01, 0x20, 0x02, 0x40, 0x02})},
      {"zigzag and fixed32",
       encode(shapes([](auto& s) {
         s.set_zigzag(-2);
         // A fixed32 goes out low-order byte first, so a value with four different bytes shows any
         // slip in their order.
         s.set_word(0x01020304);
       })),
       bytes({0x48, 0x03, 0x55, 0x04, 0x03, 0x02, 0x01})},
      {"map entries in key order",
       encode(shapes([](auto& s) {
         (*s.mutable_by_name())["b"].set_value(2);
         (*s.mutable_by_name())["a"];
       })),
       bytes({0x6a, 0x05, 0x0a, 0x01, 'a', 0x12, 0x00,  //
              0x6a, 0x07, 0x0a, 0x01, 'b', 0x12, 0x02, 0x10, 0x02})},
  };
  // Compared as hex text so that a failure prints readable bytes, with the row's name to identify
  // it.
  for (const auto& c : cases) EXPECT_EQ(hex(c.encoded), hex(c.want)) << c.name;
}

// Where protobuf's own serializer writes what the protocol forbids.
TEST(PlaxEncode, PartsFromProtobufsSerializer) {
  // -0.0 compares equal to 0.0, so encode leaves it out and returns an empty string, while its
  // sign bit makes the bit pattern nonzero.
  auto neg_zero = shapes([](auto& s) { s.set_ratio(-0.0); });
  EXPECT_NE(neg_zero.SerializeAsString(), encode(neg_zero));
  auto counts = shapes([](auto& s) {
    s.add_counts(1);
    s.add_counts(2);
  });
  // One key and one length of 2 cover both elements, where encode repeats the key for each. The
  // totals are equal at four bytes, so a comparison of sizes alone would miss the difference.
  EXPECT_EQ(hex(counts.SerializeAsString()), "22 02 01 02");  // packed
  EXPECT_EQ(hex(encode(counts)), "20 01 20 02");
  // The message field is left unset here, so the two outputs hold the same two records and differ
  // only in their order.
  plax_proto_testing::Unordered u;
  u.set_first(1);
  u.set_third(3);
  EXPECT_EQ(hex(u.SerializeAsString()), "08 01 18 03");  // number order
  EXPECT_EQ(hex(encode(u)), "18 03 08 01");
}

// Fills scalars, strings, enums and a list of nested messages, among them a negative timestamp and
// a label with an empty value. Two tests use it: one against protobuf's serializer, one against
// the Descriptor walk.
metapb::Store full_store() {
  metapb::Store s;
  s.set_id(4);
  s.set_address("10.0.0.1:20160");
  s.set_state(metapb::Offline);
  for (int i = 0; i < 3; ++i) {
    auto* l = s.add_labels();
    l->set_key("zone" + std::to_string(i));
    l->set_value(i == 1 ? "" : "z");
  }
  s.set_version("7.1.0");
  s.set_status_address("10.0.0.1:20180");
  s.set_start_timestamp(-5);
  s.set_deploy_path("/d");
  s.set_last_heartbeat(1700000000000000000);
  s.set_physically_destroyed(true);
  s.set_node_state(metapb::Removed);
  return s;
}

// Where the rules agree (number order, no doubles, no packable lists) our
// bytes are protobuf's, and both decode back to the same message.
TEST(PlaxEncode, AgreesWithProtobufWhereTheRulesAgree) {
  const metapb::Store s = full_store();
  EXPECT_EQ(hex(encode(s)), hex(s.SerializeAsString()));
  // This type has a map field, so encode walks its Descriptor instead of handing the message to
  // protobuf. The map itself stays empty, which keeps entry order out of the comparison.
  plaxpb::GetMembersResponse r;
  r.mutable_header()->mutable_error()->set_type(plaxpb::DataCompacted);
  auto* m = r.add_members();
  m->set_name("m1");
  m->set_leader_priority(-3);
  m->add_peer_urls("http://p");
  *r.mutable_leader() = *m;
  // Presence without content has to survive both the encoding and the decoding back.
  r.mutable_extra_member();
  EXPECT_EQ(hex(encode(r)), hex(r.SerializeAsString()));
  auto back = decode<plaxpb::GetMembersResponse>(encode(r), kPlaxRules);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->SerializeAsString(), r.SerializeAsString());
}

// Where protobuf's serializer agrees with the rules it does the work; the
// Descriptor walk must then give the very same bytes.
TEST(PlaxEncode, BothPathsGiveTheSameBytes) {
  // The positive checks matter for the loop below: for a type that agrees, encode goes through
  // protobuf, so comparing it with encode_by_descriptor sets two different paths against each
  // other.
  EXPECT_TRUE(detail::serializer_agrees(*metapb::Store::descriptor()));
  EXPECT_TRUE(detail::serializer_agrees(*plaxpb::TsoRequest::descriptor()));
  EXPECT_TRUE(detail::serializer_agrees(*metapb::Region::descriptor()));
  EXPECT_TRUE(detail::serializer_agrees(*plax_proto_testing::Nest::descriptor()));
  EXPECT_FALSE(detail::serializer_agrees(*plax_proto_testing::Shapes::descriptor()));
  EXPECT_FALSE(detail::serializer_agrees(*plax_proto_testing::Unordered::descriptor()));
  EXPECT_FALSE(detail::serializer_agrees(*plaxpb::GetMembersResponse::descriptor()));  // map

  metapb::Region region;
  region.set_id(1);
  // The explicit length keeps the leading NUL; built from the pointer alone, the string would be
  // empty.
  region.set_start_key(std::string("\0a", 2));
  region.mutable_counters();
  region.add_peers()->set_role(metapb::DemotingVoter);
  // A second peer with nothing set, so the list also holds an element of length 0.
  region.add_peers();
  region.mutable_encryption_meta()->set_iv("iv");
  region.set_frozen_since(UINT64_MAX);
  // Filled by decoding raw bytes, because the generated setters cannot create unknown fields. Both
  // paths must append them after the known ones.
  plaxpb::ResponseHeader with_unknown;
  ASSERT_TRUE(decode_into(bytes({0x08, 0x01, 0x48, 0x05, 0x52, 0x00}), with_unknown, kPlaxRules)
                  .ok());
  const google::protobuf::Message* messages[] = {&region, &with_unknown};
  const metapb::Store store = full_store();
  const plaxpb::TsoRequest tso = first_tso_request();
  // The casts give all four initializers the same pointer type, without which the list's element
  // type could not be deduced.
  for (const auto* m : {messages[0], messages[1], static_cast<const google::protobuf::Message*>(&store),
                        static_cast<const google::protobuf::Message*>(&tso)}) {
    EXPECT_EQ(hex(detail::encode_by_descriptor(*m)), hex(encode(*m))) << m->GetTypeName();
  }
}

TEST(PlaxEncode, TwoPassesIntoOneExactBuffer) {
  plaxpb::GetMembersResponse r;
  for (int i = 0; i < 3; ++i) {
    auto* m = r.add_members();
    // A length of 200 is above 127, the largest that fits one varint byte, so these names and the
    // members around them need two-byte length prefixes.
    m->set_name(std::string(200, static_cast<char>('a' + i)));  // two-byte lengths
    m->add_client_urls("u");
  }
  r.mutable_leader()->set_member_id(1);
  SizeCache cache;
  const size_t size = compute_size(r, cache);
  // The four extra bytes are a guard: they are filled with a known value and checked after the
  // write, so an overrun shows up as changed bytes.
  std::string buffer(size + 4, '\x5a');
  auto* begin = reinterpret_cast<uint8_t*>(buffer.data());
  const uint8_t* end = write_to_with_cached_sizes(r, cache, begin);
  // The returned pointer is one past the last byte written, so its distance from the start has to
  // equal the computed size.
  EXPECT_EQ(static_cast<size_t>(end - begin), size);
  EXPECT_EQ(buffer.substr(size), std::string(4, '\x5a'));
  EXPECT_EQ(buffer.substr(0, size), encode(r));
  // Sizing again from a used cache gives the same answer.
  EXPECT_EQ(compute_size(r, cache), size);
}

}  // namespace
}  // namespace vorn::proto_wire
