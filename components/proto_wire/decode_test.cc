// The strict decoder under the placement protocol's rules: one fixture per
// fault kind, the overlaps of the kinds (where a length ends decides the
// kind), the rules that differ from protobuf's defaults, and the depth limit.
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

using google::protobuf::Message;
using testing::bytes;
using testing::cat;
using testing::hex;
using testing::nested_groups;

// The nine 0xff bytes carry 63 set bits, so `last` starts at bit 63. With 0x01 all 64 bits are
// set, which reads as UINT64_MAX or -1; with 0x02 the value needs a bit 64 and no longer fits.
std::string ten_byte_varint(uint8_t last) {
  return cat({std::string(9, '\xff'), bytes({last})});
}

// `type` is not owned and serves only as a factory: the tests call New() on it to get an empty
// message of the wanted type.
struct FaultCase {
  const char* name;
  const Message* type;
  std::string input;
  DecodeErrorKind kind;
};

// Generated default instances are shared and immutable, hence the const pointers.
const Message* const kHeader = &plaxpb::ResponseHeader::default_instance();
const Message* const kMembers = &plaxpb::GetMembersResponse::default_instance();
const Message* const kShapes = &plax_proto_testing::Shapes::default_instance();
const Message* const kStore = &metapb::Store::default_instance();

// A key byte is the field number shifted left by three plus the wire type: 0x12 is field 2,
// length-delimited, and 0x9b 0x06 is 795, the start of group 99. For values cut short, the place
// of the cut picks the kind. A length running past the whole input is an EOF. In 12 02 18 81 01
// the varint starts inside a two-byte message and ends after it, so it is truncated. In 1a 03 0a
// 05 the five bytes do exist in the input but pass the three-byte parent, which is the other
// error.
TEST(PlaxDecode, OneFixturePerFaultKind) {
  const FaultCase cases[] = {
      {"varint cut by the input's end", kHeader, bytes({0x08, 0xff}),
       DecodeErrorKind::kUnexpectedEof},
      {"key cut by the input's end", kHeader, bytes({0x80}), DecodeErrorKind::kUnexpectedEof},
      {"fixed64 cut by the input's end", kShapes, bytes({0x31, 0, 0, 0}),
       DecodeErrorKind::kUnexpectedEof},
      {"nested length past the input's end", kHeader, bytes({0x12, 0x05, 0x08}),
       DecodeErrorKind::kUnexpectedEof},
      {"string length past the input's end", kStore, bytes({0x12, 0x03, 'a'}),
       DecodeErrorKind::kUnexpectedEof},
      {"unknown field's length past the input's end", kHeader, bytes({0x32, 0x04, 1}),
       DecodeErrorKind::kUnexpectedEof},
      {"group never closed", kHeader, bytes({0x9b, 0x06}), DecodeErrorKind::kUnexpectedEof},
      {"varint field length-delimited", kHeader, bytes({0x0a, 0x00}),
       DecodeErrorKind::kUnexpectedWireType},
      {"message field as varint", kHeader, bytes({0x10, 0x01}),
       DecodeErrorKind::kUnexpectedWireType},
      {"double field as varint", kShapes, bytes({0x30, 0x00}),
       DecodeErrorKind::kUnexpectedWireType},
      {"stray end of group", kHeader, bytes({0x9c, 0x06}), DecodeErrorKind::kUnexpectedWireType},
      {"group closed by another number", kHeader, bytes({0x9b, 0x06, 0xa4, 0x06}),
       DecodeErrorKind::kUnexpectedWireType},
      {"field number 0", kHeader, bytes({0x00}), DecodeErrorKind::kIncorrectTag},
      {"wire type 6", kHeader, bytes({0x0e}), DecodeErrorKind::kIncorrectTag},
      {"wire type 7", kHeader, bytes({0x0f}), DecodeErrorKind::kIncorrectTag},
      {"key above 32 bits", kHeader, bytes({0x80, 0x80, 0x80, 0x80, 0x10}),
       DecodeErrorKind::kIncorrectTag},
      {"map key as varint", kMembers, bytes({0x2a, 0x02, 0x08, 0x01}),
       DecodeErrorKind::kIncompleteMap},
      {"map value as varint", kMembers, bytes({0x2a, 0x02, 0x10, 0x01}),
       DecodeErrorKind::kIncompleteMap},
      {"tenth varint byte above 1", kHeader, cat({bytes({0x08}), ten_byte_varint(0x02)}),
       DecodeErrorKind::kIncorrectVarint},
      {"varint of eleven bytes", kHeader,
       cat({bytes({0x08}), std::string(10, '\xff'), bytes({0x01})}),
       DecodeErrorKind::kIncorrectVarint},
      {"string not UTF-8", kStore, bytes({0x12, 0x01, 0xff}), DecodeErrorKind::kInvalidUtf8},
      {"nested string not UTF-8", kMembers, bytes({0x1a, 0x03, 0x0a, 0x01, 0xc3}),
       DecodeErrorKind::kInvalidUtf8},
      {"map key not UTF-8", kMembers, bytes({0x2a, 0x03, 0x0a, 0x01, 0xff}),
       DecodeErrorKind::kInvalidUtf8},
      {"ErrorType 13", kHeader, bytes({0x12, 0x02, 0x08, 0x0d}),
       DecodeErrorKind::kInvalidEnumValue},
      {"store state 3", kStore, bytes({0x18, 0x03}), DecodeErrorKind::kInvalidEnumValue},
      {"varint straddles its message's end", kHeader, bytes({0x12, 0x02, 0x18, 0x81, 0x01}),
       DecodeErrorKind::kTruncatedMessage},
      {"nested length past its enclosing message", kMembers,
       bytes({0x1a, 0x03, 0x0a, 0x05, 'a', 'b', 'c', 'd', 'e'}), DecodeErrorKind::kOtherError},
      {"unknown field's length past its enclosing message", kShapes,
       bytes({0x0a, 0x03, 0x10, 0x01, 0x22, 0x05, 1, 2, 3, 4, 5}), DecodeErrorKind::kOtherError},
      {"packed run past its enclosing message", &metapb::Buckets::default_instance(),
       bytes({0x22, 0x03, 0x0a, 0x05, 1, 2, 3, 4, 5}), DecodeErrorKind::kOtherError},
  };
  // A fresh message for each case keeps one case's result from hiding another's. `name` is
  // streamed into each check because the table gives no other hint of which row failed.
  for (const auto& c : cases) {
    std::unique_ptr<Message> m(c.type->New());
    const auto r = decode_into(c.input, *m, kPlaxRules);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text;
    // Under these rules the text is the bare description of the kind, with no field path in front,
    // so it can be compared whole.
    EXPECT_EQ(r.error().text, decode_error_kind_text(c.kind)) << c.name;
    // The size counts unknown fields too, so zero rules out leftovers of either sort.
    EXPECT_EQ(m->ByteSizeLong(), 0u) << c.name << ": a failed decode leaves nothing";
  }
}

// The number is checked and reported at its full 64 bits. In the third row 81 80 80 80 10 is 1
// plus 0x10 shifted by 28, or 4294967297; cut to 32 bits it would be 1 and pass as a listed value.
// In the second row the length 0x0b covers one key byte and a ten-byte varint.
TEST(PlaxDecode, InvalidEnumValueCarriesTheNumber) {
  const struct {
    const Message* type;
    std::string input;
    int64_t number;
  } cases[] = {
      {kHeader, bytes({0x12, 0x02, 0x08, 0x0d}), 13},
      {kHeader, cat({bytes({0x12, 0x0b, 0x08}), ten_byte_varint(0x01)}), -1},
      // Low 32 bits name Unknown, the value does not.
      {kHeader, bytes({0x12, 0x06, 0x08, 0x81, 0x80, 0x80, 0x80, 0x10}), 4294967297},
      {kShapes, bytes({0x42, 0x03, 0x01, 0x02, 0x07}), 7},  // inside a packed run
      {kStore, bytes({0x68, 0x04}), 4},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Message> m(c.type->New());
    const auto r = decode_into(c.input, *m, kPlaxRules);
    ASSERT_FALSE(r.ok()) << hex(c.input);
    EXPECT_EQ(r.error().kind, DecodeErrorKind::kInvalidEnumValue);
    EXPECT_EQ(r.error().enum_value, c.number) << hex(c.input);
  }
  // Open under the API's rules: the number is kept.
  plax_proto_testing::Shapes open;
  // 0x38 is field 7 as a varint. An unlisted number must land in the field itself here, neither
  // refused nor moved to the unknown fields.
  ASSERT_TRUE(decode_into(bytes({0x38, 0x05}), open, kApiRules).ok());
  EXPECT_EQ(open.colour(), 5);
}

// The accepted neighbour of the "tenth varint byte above 1" fixture: together they pin the limit
// between 0x01 and 0x02.
TEST(PlaxDecode, TenthVarintByteOfOneIsBitSixtyThree) {
  plaxpb::ResponseHeader h;
  ASSERT_TRUE(decode_into(cat({bytes({0x08}), ten_byte_varint(0x01)}), h, kPlaxRules).ok());
  EXPECT_EQ(h.cluster_id(), UINT64_MAX);
}

// Protobuf's parser merges repeated occurrences of a singular message, so replacement has to be
// settled in the canonical bytes before parsing. The clearing loop in merge_from plays no part, as
// decode_into does not go through it.
TEST(PlaxDecode, LaterSingularMessageReplacesTheEarlier) {
  // leader { name: "a" member_id: 1 } then leader { name: "b" }
  const std::string input = bytes({0x1a, 0x05, 0x0a, 0x01, 'a', 0x10, 0x01,  //
                                   0x1a, 0x03, 0x0a, 0x01, 'b'});
  plaxpb::GetMembersResponse replaced;
  ASSERT_TRUE(decode_into(input, replaced, kPlaxRules).ok());
  EXPECT_TRUE(replaced.has_leader());
  EXPECT_EQ(replaced.leader().name(), "b");
  EXPECT_EQ(replaced.leader().member_id(), 0u);

  // The same bytes under the merging rule: the second leader has no member_id, so the 1 from the
  // first survives.
  plaxpb::GetMembersResponse merged;
  ASSERT_TRUE(decode_into(input, merged, kApiRules).ok());
  EXPECT_EQ(merged.leader().member_id(), 1u);

  // The same inside a nested message: header { error { type: 1 } error { message: "m" } }.
  plaxpb::GetMembersResponse nested;
  // The header's nine bytes are one error of four bytes and another of five. The repeat sits a
  // level down, so replacing only top-level fields would not pass.
  ASSERT_TRUE(decode_into(bytes({0x0a, 0x09, 0x12, 0x02, 0x08, 0x01, 0x12, 0x03, 0x12, 0x01, 'm'}),
                          nested, kPlaxRules)
                  .ok());
  // The second error carries no type, so the field is back at its default and the first one's 1 is
  // gone.
  EXPECT_EQ(nested.header().error().type(), plaxpb::Ok);
  EXPECT_EQ(nested.header().error().message(), "m");
}

// The last member on the wire wins the oneof, and it must hold only what its own last occurrence
// gave. The first `first` must not leak its value 1 into the third, although another member stands
// between them.
TEST(PlaxDecode, ReplaceHoldsAcrossAOneof) {
  // first { value: 1 child {} }, second { value: 2 }, first { child { value: 3 } }
  const std::string input = bytes({0x0a, 0x04, 0x10, 0x01, 0x0a, 0x00,  //
                                   0x12, 0x02, 0x10, 0x02,              //
                                   0x0a, 0x04, 0x0a, 0x02, 0x10, 0x03});
  plax_proto_testing::Shapes s;
  ASSERT_TRUE(decode_into(input, s, kPlaxRules).ok());
  ASSERT_TRUE(s.has_first());
  EXPECT_EQ(s.first().value(), 0u);
  EXPECT_EQ(s.first().child().value(), 3u);

  // first { value: 1 } then first { child {} } keeps nothing of value.
  plax_proto_testing::Shapes twice;
  // With no other member in between, the parser would not reset the oneof by itself and would
  // merge the two, leaving value at 1. Only the replace rule makes it 0.
  ASSERT_TRUE(decode_into(bytes({0x0a, 0x02, 0x10, 0x01, 0x0a, 0x02, 0x0a, 0x00}), twice,
                          kPlaxRules)
                  .ok());
  EXPECT_EQ(twice.first().value(), 0u);
  EXPECT_TRUE(twice.first().has_child());
}

// A parser must take both forms for a repeated scalar, whichever the schema declares. The packed
// run has three bytes but two elements: ac 02 is 44 plus 2 times 128, or 300, and 05 stands alone.
TEST(PlaxDecode, PackedAndUnpackedMixAndAppendInOrder) {
  // BucketStats read_bytes: 1 unpacked, then 300 and 5 packed, then 7 unpacked.
  metapb::BucketStats stats;
  ASSERT_TRUE(decode_into(bytes({0x08, 0x01, 0x0a, 0x03, 0xac, 0x02, 0x05, 0x08, 0x07}), stats,
                          kPlaxRules)
                  .ok());
  EXPECT_EQ(std::vector<uint64_t>(stats.read_bytes().begin(), stats.read_bytes().end()),
            (std::vector<uint64_t>{1, 300, 5, 7}));
  // The edge case's two forms give one list.
  metapb::BucketStats packed;
  metapb::BucketStats unpacked;
  ASSERT_TRUE(decode_into(bytes({0x0a, 0x03, 0x01, 0xac, 0x02}), packed, kPlaxRules).ok());
  ASSERT_TRUE(decode_into(bytes({0x08, 0x01, 0x08, 0xac, 0x02}), unpacked, kPlaxRules).ok());
  // Serializing writes a list in the one form its schema sets, so equal bytes mean equal lists
  // whatever form came in.
  EXPECT_EQ(packed.SerializeAsString(), unpacked.SerializeAsString());
}

TEST(PlaxDecode, UnknownFieldsAreKeptAndWrittenBackAfterTheKnownOnes) {
  // field 9 varint, field 1, field 10 length-delimited, a group 11 (skipped),
  // field 12 fixed32, field 13 fixed64 with a padded key.
  const std::string input =
      bytes({0x48, 0x05, 0x08, 0x07, 0x52, 0x02, 'h', 'i', 0x5b, 0x08, 0x01, 0x5c,  //
             0x65, 1, 2, 3, 4, 0xe9, 0x80, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});
  plaxpb::ResponseHeader h;
  ASSERT_TRUE(decode_into(input, h, kPlaxRules).ok());
  EXPECT_EQ(h.cluster_id(), 7u);
  // Unknown fields keep their input order among themselves, though field 9 came before field 1 in
  // the input. The group is gone, and the padded key e9 80 00 comes back as the single byte 69.
  EXPECT_EQ(hex(encode(h)), hex(bytes({0x08, 0x07, 0x48, 0x05, 0x52, 0x02, 'h', 'i', 0x65, 1, 2,
                                       3, 4, 0x69, 1, 2, 3, 4, 5, 6, 7, 8})));
  // Dropped under the API's rules.
  plaxpb::ResponseHeader dropped;
  ASSERT_TRUE(decode_into(input, dropped, kApiRules).ok());
  EXPECT_EQ(hex(encode(dropped)), hex(bytes({0x08, 0x07})));
}

TEST(PlaxDecode, MapEntries) {
  // member_map: {"a": {name "x"}}, an entry with no key and an unknown field,
  // then "a" again with {member_id 2}: the later key wins; the missing key
  // reads as "", and the entry's unknown field is not kept anywhere.
  const std::string input = bytes({0x2a, 0x08, 0x0a, 0x01, 'a', 0x12, 0x03, 0x0a, 0x01, 'x',  //
                                   0x2a, 0x02, 0x18, 0x01,                                    //
                                   0x2a, 0x07, 0x0a, 0x01, 'a', 0x12, 0x02, 0x10, 0x02});
  plaxpb::GetMembersResponse r;
  ASSERT_TRUE(decode_into(input, r, kPlaxRules).ok());
  // Three entries make two keys, "a" and the empty one, because the repeated "a" takes the place
  // of the first.
  ASSERT_EQ(r.member_map_size(), 2);
  // An empty name shows that the later value replaced the earlier one whole; a merge would have
  // kept "x" beside member_id 2.
  EXPECT_EQ(r.member_map().at("a").name(), "");
  EXPECT_EQ(r.member_map().at("a").member_id(), 2u);
  EXPECT_TRUE(r.member_map().contains(""));
  EXPECT_TRUE(r.GetReflection()->GetUnknownFields(r).empty());
}

// Starts from a message that already holds data, which decode_into would clear. The input gives a
// leader with only a name and one more member with an empty name.
TEST(PlaxDecode, MergeFromReplacesAndFailsWithoutTouching) {
  plaxpb::GetMembersResponse r;
  r.mutable_leader()->set_member_id(9);
  r.add_members()->set_name("m1");
  ASSERT_TRUE(merge_from(bytes({0x1a, 0x03, 0x0a, 0x01, 'b', 0x12, 0x02, 0x0a, 0x00}), r,
                         kPlaxRules)
                  .ok());
  // The 9 set beforehand is gone because merge_from clears a singular message field found in the
  // input before merging. Without that step MergeFrom would keep it.
  EXPECT_EQ(r.leader().member_id(), 0u);
  EXPECT_EQ(r.leader().name(), "b");
  // Repeated fields are outside the replace rule, so the new member is appended after m1.
  EXPECT_EQ(r.members_size(), 2);

  const std::string before = r.SerializeAsString();
  // The leader is one byte long, a key with no room for its value, while the member after it is
  // well formed. The whole input is refused and that member must not be added either.
  EXPECT_FALSE(merge_from(bytes({0x1a, 0x01, 0x08, 0x12, 0x02, 0x0a, 0x00}), r, kPlaxRules).ok());
  EXPECT_EQ(r.SerializeAsString(), before);
}

// Builds from the inside out: each pass puts field 1's length-delimited key and a length in front
// of what exists. One level is 0a 00, two are 0a 02 0a 00, and zero levels give an empty string.
std::string nest(int levels) {
  std::string inner;
  for (int i = 0; i < levels; ++i) {
    std::string outer = bytes({0x0a});
    std::string len;
    size_t n = inner.size();
    // Lengths from 128 up need a second byte. At two bytes a level the 65th pass is the first to
    // meet this: 128 is written as 80 01.
    while (n >= 0x80) {
      len.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    // The last byte has its high bit clear, which ends the varint. It is also what writes the 00
    // for an empty inner message.
    len.push_back(static_cast<char>(n));
    inner = outer + len + inner;
  }
  return inner;
}

// The outermost message is not counted as a level: nest(100) is a root with a hundred children
// below it, and that is the deepest input accepted.
TEST(PlaxDecode, NestingLimitIsAHundredLevels) {
  plax_proto_testing::Nest n;
  ASSERT_TRUE(decode_into(nest(100), n, kPlaxRules).ok());
  int depth = 0;
  // The innermost message has no child, which ends the walk. The count proves that no level was
  // dropped on the way.
  for (const plax_proto_testing::Nest* p = &n; p->has_child(); p = &p->child()) ++depth;
  EXPECT_EQ(depth, 100);

  const auto r = decode_into(nest(101), n, kPlaxRules);
  ASSERT_FALSE(r.ok());
  // This kind shows that the wire walk refused the input. A refusal by protobuf's own parser would
  // be reported as kTruncatedMessage.
  EXPECT_EQ(r.error().kind, DecodeErrorKind::kOverRecursionLimit);
  EXPECT_EQ(r.error().text, "over recursion limit");

  // Groups count as levels too.
  plaxpb::ResponseHeader h;
  EXPECT_TRUE(decode_into(nested_groups(100), h, kPlaxRules).ok());
  EXPECT_EQ(decode_into(nested_groups(101), h, kPlaxRules).error().kind,
            DecodeErrorKind::kOverRecursionLimit);
}

// Padded keys and varints, and values protobuf would hold differently, take
// the canonical road; the message is the one the shortest form gives.
TEST(PlaxDecode, NonCanonicalInputDecodesLikeItsCanonicalForm) {
  // Padding is a continuation byte followed by zero bits: 87 00 is still 7. In the third row,
  // dropping the inner padding shortens the nested message from three bytes to two, so the length
  // around it has to be rewritten as well.
  const struct {
    std::string padded;
    std::string shortest;
  } cases[] = {
      {bytes({0x08, 0x87, 0x00}), bytes({0x08, 0x07})},                   // padded value
      {bytes({0x88, 0x80, 0x00, 0x07}), bytes({0x08, 0x07})},             // padded key
      {bytes({0x12, 0x03, 0x08, 0x82, 0x00}), bytes({0x12, 0x02, 0x08, 0x02})},  // nested
      {bytes({0x12, 0x82, 0x00, 0x08, 0x02}), bytes({0x12, 0x02, 0x08, 0x02})},  // padded length
  };
  for (const auto& c : cases) {
    plaxpb::ResponseHeader padded;
    plaxpb::ResponseHeader shortest;
    ASSERT_TRUE(decode_into(c.padded, padded, kPlaxRules).ok()) << hex(c.padded);
    ASSERT_TRUE(decode_into(c.shortest, shortest, kPlaxRules).ok());
    EXPECT_EQ(hex(encode(padded)), hex(c.shortest));
  }
  // node_state 3 is listed: Removed.
  metapb::Store s;
  // Each field is checked against its own enumeration: 3 is refused as a store state in the
  // fixtures above, while node_state takes it and refuses 4.
  ASSERT_TRUE(decode_into(bytes({0x68, 0x03}), s, kPlaxRules).ok());
  EXPECT_EQ(s.node_state(), metapb::Removed);
}

TEST(PlaxDecode, GetMembersResponseLeaderPresence) {
  plaxpb::GetMembersResponse absent;
  ASSERT_TRUE(decode_into(bytes({0x12, 0x03, 0x0a, 0x01, 'm'}), absent, kPlaxRules).ok());
  EXPECT_FALSE(absent.has_leader());
  // Reading an unset message field returns the shared default instance and does not set the field,
  // so size alone cannot tell absent from empty.
  EXPECT_EQ(absent.leader().ByteSizeLong(), 0u);

  plaxpb::GetMembersResponse empty_leader;
  // The key with a zero length carries no content, yet it marks the leader as present. Only
  // has_leader tells this apart from the case above.
  ASSERT_TRUE(decode_into(bytes({0x1a, 0x00}), empty_leader, kPlaxRules).ok());
  EXPECT_TRUE(empty_leader.has_leader());
}

}  // namespace
}  // namespace vorn::proto_wire
