// Equality as the connector compares membership answers.
#include <string>

#include <gtest/gtest.h>

#include "plax_proto/plaxpb.pb.h"
#include "proto_wire/decode.h"
#include "proto_wire/equal.h"
#include "proto_wire/test_bytes.h"

namespace vorn::proto_wire {
namespace {

using testing::bytes;

// Builds a new answer on each call, with the leader and the map values copied from the member
// list. A case can therefore change one copy, such as the leader's URL, and leave the others
// alone.
plaxpb::GetMembersResponse base_answer() {
  plaxpb::GetMembersResponse r;
  r.mutable_header()->set_cluster_id(1);
  auto* m = r.add_members();
  m->set_name("m1");
  m->add_client_urls("u1");
  r.add_members()->set_name("m2");
  *r.mutable_leader() = r.members(0);
  (*r.mutable_member_map())["m1"] = r.members(0);
  (*r.mutable_member_map())["m2"] = r.members(1);
  return r;
}

// One change applied to a fresh answer, and whether the result should still equal the unchanged
// one.
struct EqualCase {
  const char* name;
  void (*change)(plaxpb::GetMembersResponse&);
  bool equal;
};

TEST(Equal, MembershipAnswers) {
  const EqualCase cases[] = {
      {"unchanged", [](auto&) {}, true},
      {"map built in another order",
       [](auto& r) {
         // Refilled from the member list, which the clear does not touch, with the keys inserted
         // in the opposite order.
         r.clear_member_map();
         (*r.mutable_member_map())["m2"] = r.members(1);
         (*r.mutable_member_map())["m1"] = r.members(0);
       },
       true},
      {"extra member set but empty", [](auto& r) { r.mutable_extra_member(); }, false},
      {"map value differs", [](auto& r) { (*r.mutable_member_map())["m2"].set_member_id(5); },
       false},
      {"map key differs",
       [](auto& r) {
         // Copied before the erase, since at returns a reference into the entry that is about to
         // go.
         auto v = r.member_map().at("m2");
         r.mutable_member_map()->erase("m2");
         (*r.mutable_member_map())["m3"] = v;
       },
       false},
      {"members in another order", [](auto& r) { r.mutable_members()->SwapElements(0, 1); },
       false},
      {"leader absent", [](auto& r) { r.clear_leader(); }, false},
      {"header absent", [](auto& r) { r.clear_header(); }, false},
      {"header error set but empty", [](auto& r) { r.mutable_header()->mutable_error(); }, false},
      {"client URL differs", [](auto& r) { r.mutable_leader()->set_client_urls(0, "u2"); },
       false},
  };
  const plaxpb::GetMembersResponse base = base_answer();
  for (const auto& c : cases) {
    plaxpb::GetMembersResponse other = base_answer();
    c.change(other);
    EXPECT_EQ(equal(base, other), c.equal) << c.name;
    // Checked in both directions, so a field present on only one side is caught whichever argument
    // holds it.
    EXPECT_EQ(equal(other, base), c.equal) << c.name;
  }
}

// The messages share one known field, so only what decoding kept beyond it can tell them apart:
// its presence in the first check and its value in the second.
TEST(Equal, UnknownFieldsCount) {
  plaxpb::Member plain;
  plaxpb::Member with_unknown;
  plaxpb::Member other_unknown;
  ASSERT_TRUE(decode_into(bytes({0x0a, 0x01, 'a'}), plain, kPlaxRules).ok());
  ASSERT_TRUE(decode_into(bytes({0x0a, 0x01, 'a', 0x50, 0x01}), with_unknown, kPlaxRules).ok());
  ASSERT_TRUE(decode_into(bytes({0x0a, 0x01, 'a', 0x50, 0x02}), other_unknown, kPlaxRules).ok());
  EXPECT_FALSE(equal(plain, with_unknown));
  EXPECT_FALSE(equal(with_unknown, other_unknown));
  plaxpb::Member again;
  // The same two records in the opposite order still give an equal message, because fields are
  // compared, not encoded bytes.
  ASSERT_TRUE(decode_into(bytes({0x50, 0x01, 0x0a, 0x01, 'a'}), again, kPlaxRules).ok());
  EXPECT_TRUE(equal(with_unknown, again));
  // Two different message types: equal returns false on the Descriptor check, before the
  // differencer is reached.
  EXPECT_FALSE(equal(plain, plaxpb::Error()));
}

}  // namespace
}  // namespace vorn::proto_wire
