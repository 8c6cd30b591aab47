// The one text form: the placement connection's messages, the header forms,
// the Store debug text, and the shapes the printer must get right (nested
// braces, empty repeated strings, byte-wise escapes, enumeration names).
#include <string>

#include <gtest/gtest.h>

#include "plax_proto/metapb.pb.h"
#include "plax_proto/plaxpb.pb.h"
#include "plax_proto/testing/wire_test.pb.h"
#include "proto_wire/text_form.h"

namespace vorn::proto_wire {
namespace {

// `text` is already rendered when the table is built; the loop at the end of a test just compares.
struct TextCase {
  const char* name;
  std::string text;
  std::string want;
};

plaxpb::Error error(plaxpb::ErrorType type, std::string message) {
  plaxpb::Error e;
  e.set_type(type);
  e.set_message(std::move(message));
  return e;
}

// `fill` is a plain function pointer. The generic lambdas below convert to it because they capture
// nothing, and the pointer's type fixes what their `auto&` stands for.
plaxpb::Member member(void (*fill)(plaxpb::Member&)) {
  plaxpb::Member m;
  fill(m);
  return m;
}

// Works as `member` does, for Store messages, so that a case can build its message inside the
// table.
metapb::Store store(void (*fill)(metapb::Store&)) {
  metapb::Store s;
  fill(s);
  return s;
}

TEST(TextForm, ConnectionMessages) {
  // Three states of one field: an absent header prints nothing, an empty one prints "header {}",
  // and a filled one shows its fields.
  plaxpb::ReportBucketsResponse no_header;
  plaxpb::ReportBucketsResponse empty_header;
  empty_header.mutable_header();
  plaxpb::ReportBucketsResponse cluster7;
  cluster7.mutable_header()->set_cluster_id(7);
  plaxpb::ResponseHeader failed;
  failed.set_cluster_id(1);
  *failed.mutable_error() = error(plaxpb::NotBootstrapped, "m");
  plaxpb::ResponseHeader empty_error;
  empty_error.mutable_error();
  plaxpb::GetMembersResponse members;
  members.add_members()->set_name("a");
  // A list element that holds nothing still prints as "members {}", unlike an empty string in a
  // repeated string field.
  members.add_members();
  members.mutable_leader()->set_member_id(2);

  // In the member list the second member has no text, but its separator stays, which gives "[name:
  // \"a\", ]". Escapes are octal: 0x7f is 127, or 177 in octal.
  const TextCase cases[] = {
      {"Error type 7 and abc", text_form(error(plaxpb::GlobalConfigNotFound, "abc")),
       "type: GlobalConfigNotFound message: \"abc\""},
      {"Error Ok and empty", text_form(error(plaxpb::Ok, "")), ""},
      {"Member name, id, one client URL", text_form(member([](auto& m) {
         m.set_name("m1");
         m.set_member_id(7);
         m.add_client_urls("u1");
         // Explicitly setting zero leaves no trace in the text, since the field then holds its
         // default.
         m.set_leader_priority(0);
       })),
       "name: \"m1\" member_id: 7 client_urls: \"u1\""},
      {"empty client URL skipped", text_form(member([](auto& m) {
         m.add_client_urls("a");
         // The empty URL between two others must vanish together with its name and blank, leaving
         // one blank between "a" and "b".
         m.add_client_urls("");
         m.add_client_urls("b");
       })),
       "client_urls: \"a\" client_urls: \"b\""},
      {"tab, quote and 0x7f", text_form(member([](auto& m) { m.set_name("\t\"\x7f"); })),
       "name: \"\\t\\\"\\177\""},
      {"negative priority", text_form(member([](auto& m) { m.set_leader_priority(-2); })),
       "leader_priority: -2"},
      {"no header", text_form(no_header), ""},
      {"set but empty header", text_form(empty_header), "header {}"},
      {"header with cluster id 7", text_form(cluster7), "header { cluster_id: 7 }"},
      {"header with an error", text_form(failed),
       "cluster_id: 1 error { type: NotBootstrapped message: \"m\" }"},
      {"set but empty error", text_form(empty_error), "error {}"},
      {"nested lists and messages", text_form(members),
       "members { name: \"a\" } members {} leader { member_id: 2 }"},
      {"member list", list_text_form(members.members()), "[name: \"a\", ]"},
      {"empty member list", list_text_form(plaxpb::GetMembersResponse().members()), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.want) << c.name;
}

TEST(TextForm, FieldForms) {
  // `before` is text already in the output. With "x" a blank must precede the field, with "" none
  // may, and number 0 has to leave "x" untouched. An empty name also drops the ": ", and 40, which
  // no value names, prints as digits.
  const struct {
    const char* before;
    const char* name;
    int number;
    const char* want;
  } enums[] = {
      {"x", "type", plaxpb::RegionsNotContainAllKeyRange, "x type: RegionsNotContainAllKeyRange"},
      {"", "type", plaxpb::RegionsNotContainAllKeyRange, "type: RegionsNotContainAllKeyRange"},
      {"x", "type", plaxpb::Ok, "x"},
      {"", "", plaxpb::Unknown, "Unknown"},
      {"", "type", 40, "type: 40"},
  };
  for (const auto& c : enums) {
    // Copies the prefix, so each case appends to its own fresh string.
    std::string out = c.before;
    append_enum_field(out, c.name, *plaxpb::ErrorType_descriptor(), c.number);
    EXPECT_EQ(out, c.want) << c.number;
  }

  plaxpb::ResponseHeader h;
  std::string nested = "failed";
  // `h` has no fields set, yet the call prints "header {}": whether a nested message should appear
  // is for the caller to decide.
  append_message_field(nested, "header", h);
  EXPECT_EQ(nested, "failed header {}");
  h.set_cluster_id(3);
  std::string fresh;
  append_message_field(fresh, "header", h);
  EXPECT_EQ(fresh, "header { cluster_id: 3 }");
  // Any text counts as a beginning, not just earlier fields, so the blank after the colon comes
  // from the printer.
  std::string appended = "a:";
  append_text_form(appended, h);
  EXPECT_EQ(appended, "a: cluster_id: 3");
}

TEST(TextForm, StoreDebugText) {
  const TextCase cases[] = {
      {"default", text_form(metapb::Store()), ""},
      {"id 4 and Tombstone", text_form(store([](auto& s) {
         s.set_id(4);
         s.set_state(metapb::Tombstone);
       })),
       "id: 4 state: Tombstone"},
      {"only physically destroyed",
       text_form(store([](auto& s) { s.set_physically_destroyed(true); })),
       "physically_destroyed: true"},
      {"one empty label", text_form(store([](auto& s) { s.add_labels(); })), "labels {}"},
      {"labels", text_form(store([](auto& s) {
         auto* l = s.add_labels();
         l->set_key("zone");
         l->set_value("z1");
         // The second label has no key, and its entry starts directly with "value" instead of
         // showing an empty key.
         s.add_labels()->set_value("v");
       })),
       "labels { key: \"zone\" value: \"z1\" } labels { value: \"v\" }"},
      {"newline and e-acute in the address",
       text_form(store([](auto& s) { s.set_address("\n\xc3\xa9"); })),
       "address: \"\\n\\303\\251\""},
      {"every field", text_form(store([](auto& s) {
         // The setters run in the order of the expected text, so this case shows the form of the
         // fields but does not prove the sorting; the next test does.
         s.set_id(1);
         s.set_address("a");
         s.set_state(metapb::Offline);
         s.add_labels()->set_key("k");
         s.set_version("v");
         s.set_peer_address("p");
         s.set_status_address("s");
         s.set_git_hash("g");
         s.set_start_timestamp(-5);
         s.set_deploy_path("d");
         s.set_last_heartbeat(9);
         s.set_physically_destroyed(true);
         // `Removed` prints because its number is not 0. `Preparing`, in the case below, is number
         // 0 and prints nothing.
         s.set_node_state(metapb::Removed);
       })),
       "id: 1 address: \"a\" state: Offline labels { key: \"k\" } version: \"v\" "
       "peer_address: \"p\" status_address: \"s\" git_hash: \"g\" start_timestamp: -5 "
       "deploy_path: \"d\" last_heartbeat: 9 physically_destroyed: true node_state: Removed"},
      {"node state Preparing prints nothing",
       text_form(store([](auto& s) { s.set_node_state(metapb::Preparing); })), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.want) << c.name;
}

TEST(TextForm, NumberOrderAndOtherShapes) {
  plax_proto_testing::Unordered u;
  // Set in the order 3, 1, 2 to show that the text follows field numbers, not the order of the
  // calls.
  u.set_third(3);
  u.set_first(1);
  u.mutable_second()->set_value(2);
  EXPECT_EQ(text_form(u), "first: 1 second { value: 2 } third: 3");

  plax_proto_testing::Shapes s;
  // 0.5 is exact in binary, so the expected text does not depend on rounding.
  s.set_ratio(0.5);
  // The explicit length keeps the leading zero byte, where a string built from the pointer alone
  // would end at once. That byte prints as \000, and the single quote stays unescaped.
  s.set_blob(std::string("\0'", 2));
  (*s.mutable_by_name())["b"];
  (*s.mutable_by_name())["a"].set_value(1);
  // Skipped in the text, so `names` shows up once, for "n".
  s.add_names("");
  s.add_names("n");
  // Key "b" is inserted before "a" but prints after it. Its value was created by the subscript and
  // left empty, hence "value {}".
  EXPECT_EQ(text_form(s),
            "ratio: 0.5 blob: \"\\000'\" by_name { key: \"a\" value { value: 1 } } "
            "by_name { key: \"b\" value {} } names: \"n\"");
}

}  // namespace
}  // namespace vorn::proto_wire
