/*
 * Checks the schema builder, lookup by name, the facts derived from a field's options, and the
 * schema's JSON and debug texts. One schema with a field of each kind, and its exact compact JSON
 * beside it, serves to test writing, reading back and truncated input. The other JSON tests use
 * small documents to fix which orders and spellings are accepted and where each error is reported.
 */
#include "fulmex/src/schema/schema.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fulmex/src/schema/schema_json.h"
#include "json/writer.h"

namespace fulmex::schema {
namespace {

// fieldnorms stays false in the result, as setting indexed does not turn it on.
NumericOptions indexed_stored() { return NumericOptions().set_indexed().set_stored(); }

TEST(SchemaTest, FieldsAreNumberedInOrderAndFoundByExactName) {
  SchemaBuilder b;
  EXPECT_EQ(b.add_u64_field("a", indexed_stored()).value(), Field(0));
  EXPECT_EQ(b.add_text_field("b", TextOptions()).value(), Field(1));
  EXPECT_EQ(b.add_bytes_field("c", BytesOptions()).value(), Field(2));
  Schema s = std::move(b).build();
  ASSERT_EQ(s.num_fields(), 3u);
  EXPECT_EQ(s.get_field("a").value(), Field(0));
  EXPECT_EQ(s.get_field("c").value(), Field(2));
  EXPECT_EQ(s.get_field_name(Field(1)), "b");

  // Lookup is case-sensitive: "a" exists, "A" does not.
  auto missing = s.get_field("A");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), FulmexError::Kind::kFieldNotFound);
  EXPECT_EQ(missing.error().to_string(), "The field does not exist: 'A'");
  // The number is printed without consulting a schema, so 7 works although this schema has three
  // fields.
  EXPECT_EQ(Field(7).debug_string(), "Field(7)");
}

TEST(SchemaTest, DuplicateNameFailsAndLeavesTheBuilderAsItWas) {
  SchemaBuilder b;
  ASSERT_TRUE(b.add_u64_field("handle", indexed_stored()).ok());
  // The second entry has another kind; the name alone makes it a duplicate.
  auto dup = b.add_text_field("handle", TextOptions());
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "Field already exists in schema handle");
  EXPECT_EQ(b.num_fields(), 1u);
  // The failed add used up no number, so the next field gets 1 and not 2.
  EXPECT_EQ(b.add_u64_field("next", indexed_stored()).value(), Field(1));
  Schema s = std::move(b).build();
  // The entry kept is the first one, of kind u64, so it still has numeric options.
  EXPECT_TRUE(s.get_field_entry(Field(0)).field_type().numeric_options() != nullptr);
}

TEST(SchemaTest, NamesOfThePipelineAreValid) {
  // A hyphen is refused only as the first character, so column_-1024 and a-b pass while -x fails.
  for (std::string_view name : {"handle", "handle_fast", "column_-1024", "column_7", "a-b"}) {
    EXPECT_TRUE(is_valid_field_name(name)) << name;
  }
  EXPECT_FALSE(is_valid_field_name(""));
  EXPECT_FALSE(is_valid_field_name("-x"));
}

TEST(SchemaTest, DerivedFactsFollowTheKindAndOptions) {
  struct Case {
    FieldType type;
    bool indexed, fieldnorms, stored, fast;
  };
  const TextFieldIndexing no_norms = TextFieldIndexing().set_fieldnorms(false);
  // Text has fieldnorms only if it is indexed and its indexing asks for them, which no_norms turns
  // off. A facet with default options already counts as indexed and fast. The JSON object row uses
  // the same default indexing that gives the text row fieldnorms, yet reports none.
  const Case cases[] = {
      {FieldType::str(TextOptions()), false, false, false, false},
      {FieldType::str(TextOptions().set_indexing({}).set_stored()), true, true, true, false},
      {FieldType::str(TextOptions().set_indexing(no_norms)), true, false, false, false},
      {FieldType::str(TextOptions().set_fast(FastFieldTextOptions::with_tokenizer("raw"))), false,
       false, false, true},
      // fieldnorms only count together with indexed.
      {FieldType::u64(NumericOptions().set_fieldnorms()), false, false, false, false},
      {FieldType::i64(NumericOptions().set_indexed().set_fieldnorms().set_fast()), true, true,
       false, true},
      {FieldType::date(DateOptions().set_indexed().set_stored()), true, false, true, false},
      {FieldType::facet(FacetOptions()), true, false, false, true},
      {FieldType::bytes(BytesOptions().set_indexed().set_fieldnorms()), true, true, false, false},
      {FieldType::json_object(JsonObjectOptions().set_indexing({}).set_stored()), true, false, true,
       false},
      {FieldType::ip_addr(IpAddrOptions().set_fast()), false, false, false, true},
  };
  for (const auto& c : cases) {
    // Names the kind and options of the row in a failure message, since the four checks below
    // compare bare booleans.
    SCOPED_TRACE(std::string(field_kind_tag(c.type.kind())) + " " + c.type.options_json());
    EXPECT_EQ(c.type.is_indexed(), c.indexed);
    EXPECT_EQ(c.type.has_fieldnorms(), c.fieldnorms);
    EXPECT_EQ(c.type.is_stored(), c.stored);
    EXPECT_EQ(c.type.is_fast(), c.fast);
  }
}

// One field of every kind, in kind order, and its exact compact JSON.
Schema every_kind() {
  SchemaBuilder b;
  // EXPECT_TRUE reports a refused entry and carries on, so the schema would then come out one
  // field short.
  auto add = [&b](FieldEntry e) { EXPECT_TRUE(b.add_field(std::move(e)).ok()); };
  add(FieldEntry::new_text(
      "body", TextOptions()
                  .set_indexing(TextFieldIndexing()
                                    .set_record(IndexRecordOption::kWithFreqsAndPositions)
                                    .set_tokenizer("en_stem"))
                  .set_stored()));
  add(FieldEntry::new_u64("u", NumericOptions().set_indexed().set_fieldnorms().set_coerce()));
  add(FieldEntry::new_i64("i", NumericOptions().set_fast()));
  add(FieldEntry::new_f64("f", NumericOptions().set_stored()));
  add(FieldEntry::new_bool("b", NumericOptions()));
  add(FieldEntry::new_date("d", DateOptions().set_fast().set_precision(DateTimePrecision::kMicroseconds)));
  add(FieldEntry::new_facet("cat", FacetOptions().set_stored()));
  add(FieldEntry::new_bytes("handle", BytesOptions().set_indexed().set_stored()));
  add(FieldEntry::new_json("j", JsonObjectOptions().set_fast(FastFieldTextOptions::is_enabled(true))));
  add(FieldEntry::new_ip_addr("ip", IpAddrOptions().set_indexed()));
  return std::move(b).build();
}

// The pieces are adjacent literals that the language joins into one text without spaces or line
// breaks. Member order differs by kind: json_object writes stored before indexing, and ip_addr
// starts with fast. coerce appears just for u, where it is set.
constexpr std::string_view kEveryKindJson =
    R"([{"name":"body","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,"tokenizer":"en_stem"},"stored":true,"fast":false}},)"
    R"({"name":"u","type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":false,"coerce":true}},)"
    R"({"name":"i","type":"i64","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":false}},)"
    R"({"name":"f","type":"f64","options":{"indexed":false,"fieldnorms":false,"fast":false,"stored":true}},)"
    R"({"name":"b","type":"bool","options":{"indexed":false,"fieldnorms":false,"fast":false,"stored":false}},)"
    R"({"name":"d","type":"date","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":false,"precision":"microseconds"}},)"
    R"({"name":"cat","type":"facet","options":{"stored":true}},)"
    R"({"name":"handle","type":"bytes","options":{"indexed":true,"fieldnorms":false,"fast":false,"stored":true}},)"
    R"({"name":"j","type":"json_object","options":{"stored":false,"indexing":null,"fast":true,"expand_dots_enabled":false}},)"
    R"({"name":"ip","type":"ip_addr","options":{"fast":false,"stored":false,"indexed":true,"fieldnorms":false}}])";

TEST(SchemaJsonTest, WritesEveryKindExactlyAndReadsItBack) {
  const Schema s = every_kind();
  // The written text is compared with a literal and the literal is then read by itself, so a
  // mistake shared by writer and reader cannot cancel out. Writing the schema read back must give
  // the same literal again.
  EXPECT_EQ(schema_to_json(s), kEveryKindJson);
  auto back = schema_from_json(kEveryKindJson);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(schema_to_json(*back), kEveryKindJson);
  // Equality looks at options too.
  EXPECT_FALSE(*back == schema_from_json(R"([{"name":"body","type":"text","options":{}}])").value());
}

TEST(SchemaJsonTest, PrettyFormAndEmptySchema) {
  // Whitespace inside and around the array is allowed.
  auto empty = schema_from_json(" [ ] ");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->num_fields(), 0u);
  EXPECT_EQ(schema_to_json(*empty), "[]");
  // An empty array stays on one line in the pretty style as well.
  EXPECT_EQ(schema_to_json(*empty, vorn::json::Style::kPretty), "[]");

  SchemaBuilder b;
  ASSERT_TRUE(b.add_field(FieldEntry::new_facet("f", FacetOptions())).ok());
  EXPECT_EQ(schema_to_json(std::move(b).build(), vorn::json::Style::kPretty),
            "[\n  {\n    \"name\": \"f\",\n    \"type\": \"facet\",\n    \"options\": {\n"
            "      \"stored\": false\n    }\n  }\n]");
}

TEST(SchemaJsonTest, MembersInAnyOrderAndUnknownOnesSkipped) {
  const std::string_view written =
      R"([{"name":"n","type":"u64","options":{"indexed":true,"stored":false}}])";
  const Schema expected = schema_from_json(written).value();
  // The type may be an object with null or {} as its content, and the options may be an array. In
  // [true,null,false,false] the null fieldnorms follows indexed and becomes true, just as the
  // absent member does in the expected text.
  for (std::string_view text : {
           R"([{"type":"u64","options":{"indexed":true,"stored":false},"name":"n"}])",
           R"([{"options":{"stored":false,"indexed":true},"type":"u64","name":"n"}])",
           R"([{"name":"n","extra":[1,{"x":null}],"options":{"indexed":true,"stored":false},"type":{"u64":null}}])",
           R"([{"name":"n","type":{"u64":{}},"options":[true,null,false,false]}])",
       }) {
    auto s = schema_from_json(text);
    ASSERT_TRUE(s.ok()) << text << ": " << s.error().message();
    EXPECT_EQ(*s, expected) << text;
  }
}

TEST(SchemaJsonTest, ReadErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A bad value is reported at its own place, a missing member at the element's closing brace:
  // [{"type":"u64","options":{}}] closes its element at column 28. A name used twice is found once
  // the second element has been read, so column 108 is that element's closing brace; an invalid
  // name is reported the same way, at column 55. A text field accepts empty options, so only the
  // repeated name fails in that row.
  const Case cases[] = {
      {R"({"name":"a"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([["a","u64",{}]])", "invalid type: sequence, expected struct FieldEntry at line 1 column 2"},
      {R"([{"name":1}])", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"([{"name":"a","name":"b"}])", "duplicate field `name` at line 1 column 19"},
      {R"([{"type":"u64","options":{},"type":"u64"}])", "duplicate field `type` at line 1 column 34"},
      {R"([{"options":{},"options":{}}])", "duplicate field `options` at line 1 column 24"},
      {R"([{"type":"u64","options":{}}])", "missing field `name` at line 1 column 28"},
      {R"([{"name":"a","options":{}}])", "missing field `type` at line 1 column 26"},
      {R"([{"name":"a","type":"u64"}])", "missing field `options` at line 1 column 26"},
      {R"([{"name":"a","type":"string","options":{}}])",
       "unknown variant `string`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, "
       "`facet`, `bytes`, `json_object`, `ip_addr` at line 1 column 28"},
      {R"([{"name":"a","type":{},"options":{}}])", "expected value at line 1 column 22"},
      {R"([{"name":"a","type":{"u64":null,"i64":null},"options":{}}])",
       "expected value at line 1 column 32"},
      {R"([{"name":"a","type":7,"options":{}}])", "expected value at line 1 column 21"},
      // Options are read once the element is complete, with their own positions.
      {R"([{"options":{"indexed":true},"type":"u64","name":"a"}])",
       "missing field `stored` at line 1 column 28"},
      {R"([{"name":"a","type":"u64","options":{"indexed":true,"stored":false}},)"
       R"({"name":"a","type":"text","options":{}}])",
       "Field already exists in schema a at line 1 column 108"},
      {R"([{"name":"-a","type":"facet","options":{"stored":true}}])",
       "invalid field name \"-a\", a field name must not be empty or begin with \"-\" at line 1 "
       "column 55"},
      {R"([] x)", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto s = schema_from_json(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().message(), c.error) << c.text;
  }
}

TEST(SchemaJsonTest, EveryCutOfAValidSchemaFailsCleanly) {
  // meta.json comes from object storage: a truncated copy must give an error,
  // never a crash or a read past the text.
  for (std::size_t n = 0; n < kEveryKindJson.size(); ++n) {
    // Copying the prefix gives the reader a buffer that ends at the cut; a view into the literal
    // would have the rest of the valid text right behind it. n stops one short of the full length,
    // so each prefix lacks at least the final bracket, and n = 0 tries empty input.
    const std::string cut(kEveryKindJson.substr(0, n));
    EXPECT_FALSE(schema_from_json(cut).ok()) << cut;
  }
}

TEST(SchemaTest, DebugFormNamesInnerSchemaAndItsMembers) {
  SchemaBuilder b;
  ASSERT_TRUE(b.add_field(FieldEntry::new_facet("f", FacetOptions())).ok());
  // The options appear as compact JSON inside the kind's name, and the map pairs each quoted name
  // with its field number.
  EXPECT_EQ(std::move(b).build().debug_string(),
            "Schema { inner: InnerSchema { fields: [FieldEntry { name: \"f\", field_type: "
            "Facet({\"stored\":false}) }], fields_map: {\"f\": Field(0)} } }");
}

}  // namespace
}  // namespace fulmex::schema
