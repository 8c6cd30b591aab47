/*
 * Pins the exact text of the log forms by comparing whole strings, so a change in spacing, field
 * order or quoting fails here. The first tests cover the compact records on their own; the next
 * ones cover the generic form with generated messages, including compact records and redacted URLs
 * nested in them. The last builds message types at run time to reach shapes such as floats,
 * integer map keys and records without fields. The helpers at the top supply a property and a
 * shard header that several tests reuse.
 */
#include "vorn_grpc/lib/debug_form.h"

#include <memory>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::grpc {
namespace {

// Every field gets a different value, so a form that swapped count with size, or one handle with
// another, would not match kExampleProp.
vorn::FragProperty example_property() {
  vorn::FragProperty p;
  p.set_count(10);
  p.set_size(2048);
  p.set_min_handle("\x0a");
  p.set_mid_handle("\x0b");
  p.set_max_handle("\xff");
  return p;
}

// The expected text of example_property(), also spliced into the expected fragment record below,
// so the two must change together.
constexpr const char* kExampleProp = R"(FragProp { c/s: "10/2048", range: "0a..ff", mid: "0b" })";

// The arguments run shard id then epoch, while the printed record shows the epoch first.
vorn::ShardManifestHeader header(uint64_t shard_id, uint64_t epoch, std::string start,
                                 std::string end) {
  vorn::ShardManifestHeader h;
  h.set_shard_id(shard_id);
  h.set_epoch(epoch);
  h.set_seq(99);  // never shown
  h.set_start_key(std::move(start));
  h.set_end_key(std::move(end));
  return h;
}

TEST(CompactFormTest, FragPropertyAndShardHeader) {
  EXPECT_EQ(debug_string(example_property()), kExampleProp);
  EXPECT_EQ(debug_string(vorn::FragProperty()), R"(FragProp { c/s: "0/0", range: "..", mid: "" })");
  EXPECT_EQ(debug_string(header(7, 3, "", "")), R"(SMH { epoch: 3, shard_id: 7, range: ".." })");
  // Covers the largest uint64, which a signed conversion would print as -1. The start key needs
  // its explicit length 2, because its first byte is zero and a plain literal would give an empty
  // string; the leading zero digit in "007f" must also be kept.
  EXPECT_EQ(debug_string(header(18446744073709551615ull, 0, std::string("\x00\x7f", 2), "\xab\xcd")),
            R"(SMH { epoch: 0, shard_id: 18446744073709551615, range: "007f..abcd" })");
}

TEST(CompactFormTest, FragMetaShowsPropOnlyWhenPresent) {
  vorn::FragMeta bare;
  bare.set_format_version(1);
  bare.set_has_deleted_set(true);
  EXPECT_EQ(debug_string(bare), R"(Frag { h: "1,true", P: "", segs: [] })");

  vorn::FragMeta full;
  full.set_format_version(1);
  full.set_frag_path("t/1/\"x\"");
  auto* seg = full.add_segs();
  seg->set_seg_id("0123456789abcdef0123456789abcdef");
  seg->set_del_suffix("5.del");
  // A second segment with no suffix shows the separator between list elements and that an empty
  // text prints as "".
  full.add_segs()->set_seg_id("s2");
  *full.mutable_property() = example_property();
  // The first operand is made a std::string because two string literals or pointers cannot be
  // joined with +. The quotes in the path appear escaped inside the quoted value.
  EXPECT_EQ(debug_string(full),
            std::string(R"(Frag { h: "1,false", P: "t/1/\"x\"", segs: [IndexSegment { seg_id: )"
                        R"("0123456789abcdef0123456789abcdef", del_suffix: "5.del" }, )"
                        R"(IndexSegment { seg_id: "s2", del_suffix: "" }], prop: )") +
                kExampleProp + " }");

  // A present but empty property still shows: presence, not content, decides.
  bare.mutable_property();
  EXPECT_EQ(debug_string(bare),
            R"(Frag { h: "1,true", P: "", segs: [], prop: FragProp { c/s: "0/0", range: "..", mid: "" } })");
}

TEST(GenericFormTest, EveryKindOfField) {
  vorn::IndexInfo index;
  index.set_table_id(-3);
  index.set_index_id(4);
  index.set_index_name("a\"b\\c\n\t\x01");
  // The number 8 has no name in IndexKind, so it must print as a number; `known` below covers the
  // named case.
  index.set_index_type(static_cast<vorn::IndexKind>(8));
  auto* col = index.add_columns();
  col->set_column_id(-1);
  col->set_type(15);
  col->set_flag(0x80);
  col->add_elems("x");
  col->add_elems("");
  // The length 3 keeps the leading zero byte. 0xff must show as 255, not as a negative number.
  col->set_default_val(std::string("\x00\xff\x0a", 3));
  col->set_is_primary_key(true);
  // An element with nothing set still prints each of its fields with the default.
  index.add_columns();
  auto& params = *index.mutable_parser_info()->mutable_parser_params();
  // The keys go in unsorted, and the expected text lists them as a, b, m, y, z, so the result may
  // not depend on insertion or hash order.
  for (const char* k : {"z", "a", "m", "b", "y"}) params[k] = std::string("v") + k;
  index.mutable_parser_info()->set_parser_type(vorn::DefaultParser);

  EXPECT_EQ(
      debug_string(index),
      R"(IndexInfo { table_id: -3, index_id: 4, index_name: "a\"b\\c\n\t\u{1}", index_type: 8, )"
      R"(columns: [ColumnInfo { column_id: -1, column_name: "", type: 15, collation: 0, )"
      R"(column_length: 0, decimal: 0, flag: 128, elems: ["x", ""], default_val: [0, 255, 10], )"
      R"(is_primary_key: true, is_array: false }, ColumnInfo { column_id: 0, column_name: "", )"
      R"(type: 0, collation: 0, column_length: 0, decimal: 0, flag: 0, elems: [], default_val: [], )"
      R"(is_primary_key: false, is_array: false }], is_unique: false, parser_info: )"
      R"(Some(ParserInfo { parser_type: DefaultParser, parser_params: {"a": "va", "b": "vb", )"
      R"("m": "vm", "y": "vy", "z": "vz"} }), other_params: {} })");

  vorn::IndexInfo known;
  known.set_index_type(vorn::FullText);
  // The trailing comma and space make sure that the name ends there and the next field follows.
  EXPECT_NE(debug_string(known).find("index_type: FullText, "), std::string::npos);
  EXPECT_NE(debug_string(known).find("parser_info: None, "), std::string::npos);
}

TEST(GenericFormTest, DoublesAndResponses) {
  // A whole double keeps its ".0", which sets it apart from the integer field beside it that
  // prints as a bare 0.
  const std::pair<double, const char*> cases[] = {
      {0.25, "WorkerNodeStatus { cpu_usage: 0.25, spare_value: 0 }"},
      {1.0, "WorkerNodeStatus { cpu_usage: 1.0, spare_value: 0 }"},
      {0.0, "WorkerNodeStatus { cpu_usage: 0.0, spare_value: 0 }"},
      {1234.5, "WorkerNodeStatus { cpu_usage: 1234.5, spare_value: 0 }"},
  };
  for (const auto& [cpu, want] : cases) {
    vorn::WorkerNodeStatus s;
    s.set_cpu_usage(cpu);
    EXPECT_EQ(debug_string(s), want);
  }
  vorn::AddShardResponse r;
  EXPECT_EQ(debug_string(r), "AddShardResponse { status: Success }");
  r.set_status(vorn::FragRangeMismatch);
  EXPECT_EQ(debug_string(r), "AddShardResponse { status: FragRangeMismatch }");
  // The number 5 has no name in ErrorCode, so the response falls back to digits.
  r.set_status(static_cast<vorn::ErrorCode>(5));
  EXPECT_EQ(debug_string(r), "AddShardResponse { status: 5 }");
}

TEST(GenericFormTest, CompactFormsInsideOtherMessages) {
  vorn::AddShardRequest add;
  *add.mutable_shard() = header(7, 3, "\x0a", "\xff");
  add.mutable_upload_location()->set_bucket("b");
  // The shard is wrapped in Some(...) like any present message, with the compact record inside;
  // messages never touched print None.
  EXPECT_EQ(debug_string(add),
            R"(AddShardRequest { shard: Some(SMH { epoch: 3, shard_id: 7, range: "0a..ff" }), )"
            R"(index_info: None, table_info: None, cdc_s3_last_file: "", cdc_location: None, )"
            R"(upload_location: Some(S3Location { bucket: "b", prefix: "" }) })");

  vorn::WorkerNodeHeartbeatRequest hb;
  hb.set_addr("127.0.0.1:1");
  // Touching the submessage is enough to make it present, so it prints as Some(...) with defaults,
  // not as None.
  hb.mutable_node_status();
  vorn::CompactFragRequest* req = hb.add_compactions()->mutable_request();
  req->set_compact_type(static_cast<vorn::CompactKind>(7));
  req->add_input_frags()->set_frag_path("f1");
  *req->add_input_frags() = vorn::FragMeta();
  // This second entry has no request, so the list holds one present and one absent request. The
  // entries themselves carry no Some(...), as they are list elements.
  hb.add_compactions();
  EXPECT_EQ(debug_string(hb),
            R"(WorkerNodeHeartbeatRequest { addr: "127.0.0.1:1", node_status: Some(WorkerNodeStatus { )"
            R"(cpu_usage: 0.0, spare_value: 0 }), shards: [], compactions: [WorkerNodeCompactionStatus )"
            R"({ request: Some(CompactFragRequest { shard: None, table_id: 0, index_id: 0, seq: 0, )"
            R"(timestamp: 0, leader_term: "", input_frags: [Frag { h: "0,false", P: "f1", segs: [] }, )"
            R"(Frag { h: "0,false", P: "", segs: [] }], upload_location: None, compact_type: 7, )"
            R"(worker: "" }) }, WorkerNodeCompactionStatus { request: None }], import_tasks: [] })");
}

TEST(GenericFormTest, ImportUrlsAreRedactedWhereverTheyAppear) {
  const std::string url = "s3://bkt/pre?access-key=AKIA1&secret-access-key=S3CR3T&region=r";
  // Only the two credential values give way to ***; their parameter names, the path and the region
  // stay readable.
  const std::string shown = R"("s3://bkt/pre?access-key=***&secret-access-key=***&region=r")";

  vorn::ImportWriteRequest req;
  req.set_task_id(5);
  req.set_file_location("imports/f.csv");
  req.set_frag_prefix(url);
  const std::string req_form = debug_string(req);
  EXPECT_EQ(req_form, R"(ImportWriteRequest { task_id: 5, table_id: 0, index_id: 0, )"
                      R"(file_location: "imports/f.csv", frag_prefix: )" +
                          shown + " }");

  vorn::WorkerNodeHeartbeatRequest hb;
  // Two tasks, because redaction has to reach each element of a nested list. The comparison below
  // checks the first in full, and the searches for the raw values cover both.
  for (int i = 0; i < 2; ++i) hb.add_import_tasks()->set_frag_prefix(url);
  const std::string hb_form = debug_string(hb);
  EXPECT_NE(hb_form.find("import_tasks: [ImportWriteStatus { table_id: 0, index_id: 0, frag_prefix: " +
                         shown + " }, ImportWriteStatus"),
            std::string::npos)
      << hb_form;
  // Searches the direct, the nested and the fmt output for the raw values, so a leak at a spot
  // that the exact comparisons do not look at still fails.
  for (const std::string& form : {req_form, hb_form, fmt::format("{}", debug(hb))}) {
    EXPECT_EQ(form.find("AKIA1"), std::string::npos) << form;
    EXPECT_EQ(form.find("S3CR3T"), std::string::npos) << form;
  }
}

TEST(GenericFormTest, FormatsLazilyThroughFmt) {
  vorn::FinishImportResponse r;
  r.set_error_message("no");
  // debug(r) holds a reference to `r`; the text is built inside this format call, while `r` is
  // still alive.
  EXPECT_EQ(fmt::format("resp={}", debug(r)),
            R"(resp=FinishImportResponse { status: Success, error_message: "no" })");
}

// Messages outside the generated set: a record without fields shows its name
// alone, fields show in number order whatever the declaration order, and
// integer map keys sort as numbers.
TEST(GenericFormTest, DynamicMessagesOfOtherShapes) {
  google::protobuf::FileDescriptorProto file;
  file.set_name("probe.proto");
  file.set_package("probe");
  file.set_syntax("proto3");
  file.add_message_type()->set_name("Nothing");
  auto* probe = file.add_message_type();
  probe->set_name("Probe");
  auto* entry = probe->add_nested_type();
  entry->set_name("ByIdEntry");
  // Protobuf treats the nested type as a map only with this option, and it demands the matching
  // name: field by_id needs ByIdEntry, with `key` as field 1 and `value` as field 2.
  entry->mutable_options()->set_map_entry(true);
  using FDP = google::protobuf::FieldDescriptorProto;
  auto add_field = [](google::protobuf::DescriptorProto* m, const char* name, int number, FDP::Type type,
                      FDP::Label label = FDP::LABEL_OPTIONAL) {
    auto* f = m->add_field();
    f->set_name(name);
    f->set_number(number);
    f->set_type(type);
    f->set_label(label);
    return f;
  };
  add_field(entry, "key", 1, FDP::TYPE_INT64);
  add_field(entry, "value", 2, FDP::TYPE_STRING);
  // Declared with numbers 3, 2, 1, so the expected order flags, by_id, ratio comes only from
  // sorting by number.
  add_field(probe, "ratio", 3, FDP::TYPE_FLOAT);
  add_field(probe, "by_id", 2, FDP::TYPE_MESSAGE, FDP::LABEL_REPEATED)->set_type_name(".probe.Probe.ByIdEntry");
  add_field(probe, "flags", 1, FDP::TYPE_BOOL, FDP::LABEL_REPEATED);

  // The pool must outlive the factory, and the factory the messages made from it. Locals are
  // destroyed in reverse order, so this order of declaration matters.
  google::protobuf::DescriptorPool pool;
  // BuildFile returns null for an invalid description, and the type lookups below would then find
  // nothing to work with.
  ASSERT_NE(pool.BuildFile(file), nullptr);
  google::protobuf::DynamicMessageFactory factory(&pool);
  const auto* nothing_type = pool.FindMessageTypeByName("probe.Nothing");
  const auto* probe_type = pool.FindMessageTypeByName("probe.Probe");
  std::unique_ptr<google::protobuf::Message> nothing(factory.GetPrototype(nothing_type)->New());
  std::unique_ptr<google::protobuf::Message> msg(factory.GetPrototype(probe_type)->New());
  EXPECT_EQ(debug_string(*nothing), "Nothing");

  const auto* r = msg->GetReflection();
  // Widened directly, 0.1f would show its extra digits; the expected 0.1 checks the detour through
  // the shortest text.
  r->SetFloat(msg.get(), probe_type->FindFieldByName("ratio"), 0.1f);
  r->AddBool(msg.get(), probe_type->FindFieldByName("flags"), true);
  r->AddBool(msg.get(), probe_type->FindFieldByName("flags"), false);
  const auto* by_id = probe_type->FindFieldByName("by_id");
  // Sorted as text, these keys would come out as -2, 10, 9; the expected order is -2, 9, 10.
  for (int64_t key : {10, -2, 9}) {
    // Reflection sees a map as a repeated entry message, so an entry is added first and its key
    // and value are filled in afterwards.
    google::protobuf::Message* e = r->AddMessage(msg.get(), by_id);
    e->GetReflection()->SetInt64(e, e->GetDescriptor()->FindFieldByName("key"), key);
    e->GetReflection()->SetString(e, e->GetDescriptor()->FindFieldByName("value"), std::to_string(key));
  }
  EXPECT_EQ(debug_string(*msg),
            R"(Probe { flags: [true, false], by_id: {-2: "-2", 9: "9", 10: "10"}, ratio: 0.1 })");
}

}  // namespace
}  // namespace vorn::grpc
