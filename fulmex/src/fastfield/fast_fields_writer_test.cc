/*
 * Runs FastFieldsWriter from schema to file and compares what was written. make_writer builds a
 * writer from field entries, the test feeds it documents or single values, and serialize_and_dump
 * consumes it and returns the columns as names, types and rows of strings. add_doc_value does not
 * count its row, so tests that call it directly add an empty document before they serialize. The
 * Field(n) handles used here are positions in the entry list given to make_writer.
 */
#include "fulmex/src/fastfield/fast_fields_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fulmex/common/write.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/document/owned_value.h"
#include "fulmex/src/fastfield/column_dump.h"

namespace fulmex::fastfield {
namespace {

using document::OwnedValue;
using schema::DateTime;
using schema::Field;
using schema::FieldEntry;
using Rows = std::vector<std::vector<std::string>>;

// Takes the writer by value because serialize() can only be called on an rvalue; callers move
// theirs in and must not use it afterwards.
testing::DumpedColumnar serialize_and_dump(FastFieldsWriter w) {
  common::VecWriter out;
  auto r = std::move(w).serialize(out);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return testing::dump_columns(ownedbytes::FileSlice::from(std::move(out).take()));
}

// Uses EXPECT, not ASSERT, because gtest's fatal assertions need a function returning void.
FastFieldsWriter make_writer(std::vector<FieldEntry> entries,
                             const tokenizer::TokenizerManager& tokenizers = tokenizer::TokenizerManager()) {
  schema::SchemaBuilder b;
  for (auto& e : entries) EXPECT_TRUE(b.add_field(std::move(e)).ok());
  auto w = FastFieldsWriter::from_schema_and_tokenizer_manager(std::move(b).build(), tokenizers);
  EXPECT_TRUE(w.ok()) << w.error().to_string();
  return std::move(*w);
}

TEST(FastFieldsWriter, ColumnsAreNamedByFieldAndTypedByValueKind) {
  schema::NumericOptions fast = schema::NumericOptions().set_fast();
  FastFieldsWriter w = make_writer({
      FieldEntry::new_text("title", schema::TextOptions().set_fast(schema::FastFieldTextOptions::is_enabled(true))),
      FieldEntry::new_u64("price", fast),
      FieldEntry::new_date("ts_ms", schema::DateOptions().set_fast().set_precision(
                                        schema::DateTimePrecision::kMilliseconds)),
      FieldEntry::new_date("ts", schema::DateOptions().set_fast()),
      FieldEntry::new_facet("cat", schema::FacetOptions()),
      FieldEntry::new_bool("flag", fast),
      FieldEntry::new_i64("slow", schema::NumericOptions().set_indexed()),
      FieldEntry::new_ip_addr("ip", schema::IpAddrOptions().set_fast()),
      FieldEntry::new_bytes("blob", schema::BytesOptions().set_fast()),
  });
  // Fields 0 and 1 each get a value of their declared kind and one of another kind, so two columns
  // must share each of those names.
  document::CompactDoc d0;
  ASSERT_TRUE(d0.add_text(Field(0), "Hello World").ok());
  ASSERT_TRUE(d0.add_u64(Field(1), 7).ok());
  // 1.234567891 s at millisecond precision is cut to 1.234 s, hence 1234000000 in the expected
  // rows.
  ASSERT_TRUE(d0.add_date(Field(2), DateTime::from_timestamp_nanos(1'234'567'891)).ok());
  // At the default precision of seconds, -1.5 s becomes -1 s. Truncation goes towards zero;
  // rounding down would give -2 s.
  ASSERT_TRUE(d0.add_date(Field(3), DateTime::from_timestamp_nanos(-1'500'000'000)).ok());
  // The length argument keeps the 0x00 inside the string; built from the literal alone it would
  // end after "b". This facet is added before "a" so that the sorted order differs from the order
  // of arrival.
  ASSERT_TRUE(d0.add_facet(Field(4), std::string("b\0x", 3)).ok());
  ASSERT_TRUE(d0.add_facet(Field(4), "a").ok());
  ASSERT_TRUE(d0.add_bool(Field(5), true).ok());
  // Field 6 is indexed but not fast, so this value must be ignored without an error.
  ASSERT_TRUE(d0.add_i64(Field(6), 5).ok());
  ASSERT_TRUE(d0.add_text(Field(1), "seven").ok());  // a Str column beside the U64 one
  ASSERT_TRUE(d0.add_bool(Field(0), false).ok());    // a Bool column beside the Str one
  ASSERT_TRUE(d0.add_ip_addr(Field(7), schema::Ipv6Addr::from_ipv4_mapped(10, 0, 0, 1)).ok());
  const uint8_t blob[] = {0xff, 0x00};
  ASSERT_TRUE(d0.add_bytes(Field(8), blob).ok());
  ASSERT_TRUE(w.add_document(d0).ok());
  ASSERT_TRUE(w.add_document(document::CompactDoc()).ok());  // a row without values
  document::CompactDoc d2;
  // 1.9 s must come out as 1 s, which tells truncation from rounding to the nearest second.
  ASSERT_TRUE(d2.add_date(Field(3), DateTime::from_timestamp_nanos(1'900'000'000)).ok());
  ASSERT_TRUE(w.add_document(d2).ok());
  EXPECT_EQ(w.doc_count(), 3u);

  auto dump = serialize_and_dump(std::move(w));
  EXPECT_EQ(dump.num_rows, 3u);
  struct Expect {
    std::string name, type;
    Rows rows;
  };
  const std::vector<Expect> expected = {
      {"blob", "Bytes", {{std::string("\xff\x00", 2)}, {}, {}}},
      {"cat", "Str", {{"a", std::string("b\0x", 3)}, {}, {}}},  // sorted within the row
      {"flag", "Bool", {{"true"}, {}, {}}},
      {"ip", "IpAddr", {{"00000000000000000000ffff0a000001"}, {}, {}}},
      {"price", "U64", {{"7"}, {}, {}}},
      {"price", "Str", {{"seven"}, {}, {}}},
      {"title", "Str", {{"Hello World"}, {}, {}}},
      {"title", "Bool", {{"false"}, {}, {}}},
      {"ts", "DateTime", {{"-1000000000"}, {}, {"1000000000"}}},
      {"ts_ms", "DateTime", {{"1234000000"}, {}, {}}},
  };
  // Looks up by name and type together, since "price" and "title" each name two columns.
  for (const Expect& e : expected) {
    const testing::DumpedColumn* c = testing::find_column(dump, e.name, e.type);
    ASSERT_NE(c, nullptr) << e.name << " " << e.type;
    EXPECT_EQ(c->rows, e.rows) << e.name << " " << e.type;
  }
  // The loop finds missing columns; this count finds extra ones, such as one for "slow".
  EXPECT_EQ(dump.columns.size(), expected.size()) << "no column for the field that is not fast";
}

// The same text goes to both fields. With the "default" tokenizer each lowercased token is a value
// of its own, kept in text order ("world" before "hello", not sorted as facets are); without a
// tokenizer the whole text is one value.
TEST(FastFieldsWriter, TextTokenizedOnlyWithAFastFieldTokenizer) {
  FastFieldsWriter w = make_writer({
      FieldEntry::new_text("tok", schema::TextOptions().set_fast(schema::FastFieldTextOptions::with_tokenizer("default"))),
      FieldEntry::new_text("whole", schema::TextOptions().set_fast(schema::FastFieldTextOptions::is_enabled(true))),
  });
  document::CompactDoc d;
  ASSERT_TRUE(d.add_text(Field(0), "World hello").ok());
  ASSERT_TRUE(d.add_text(Field(0), "!!!").ok());  // no token: no value
  ASSERT_TRUE(d.add_text(Field(1), "World hello").ok());
  ASSERT_TRUE(w.add_document(d).ok());
  auto dump = serialize_and_dump(std::move(w));
  const auto* tok = testing::find_column(dump, "tok", "Str");
  const auto* whole = testing::find_column(dump, "whole", "Str");
  ASSERT_TRUE(tok && whole);
  EXPECT_EQ(tok->rows, (Rows{{"world", "hello"}}));
  EXPECT_EQ(whole->rows, (Rows{{"World hello"}}));
}

OwnedValue obj(std::vector<std::pair<std::string, OwnedValue>> members) {
  return OwnedValue::object(std::move(members));
}
// `leaf` inside `n` nested objects keyed "k".
OwnedValue nest(int n, OwnedValue leaf) {
  // Wraps from the inside out: nest(2, x) gives {"k": {"k": x}}, and nest(0, x) gives x itself.
  for (int i = 0; i < n; ++i) leaf = obj({{"k", std::move(leaf)}});
  return leaf;
}
// The column name that matches nest(): nest_path("attrs", 2) is "attrs/k/k". The dump shows '/'
// where the path moves to the next segment.
std::string nest_path(std::string base, int n) {
  for (int i = 0; i < n; ++i) base += "/k";
  return base;
}

// The leaves expected to be recorded are booleans, so the column names alone show how each path
// was built. An empty list means that no column exists: a JSON field declares none before a value
// arrives.
TEST(FastFieldsWriter, JsonValuesGoToTheColumnsOfTheirPaths) {
  struct Case {
    const char* what;
    bool expand_dots;
    OwnedValue value;
    std::vector<std::string> bool_columns;  // names of the Bool columns expected
  };
  std::vector<Case> cases;
  cases.push_back({"nested objects", false, obj({{"a", obj({{"b", OwnedValue::boolean(true)}})}}), {"attrs/a/b"}});
  cases.push_back({"dotted key expanded", true, obj({{"a.b", OwnedValue::boolean(true)}}), {"attrs/a/b"}});
  cases.push_back({"dotted key kept", false, obj({{"a.b", OwnedValue::boolean(true)}}), {"attrs/a.b"}});
  // Both booleans must land in the one column "attrs/a".
  cases.push_back({"array adds no segment", false,
                   obj({{"a", OwnedValue::array({OwnedValue::boolean(true), OwnedValue::boolean(false)})}}),
                   {"attrs/a"}});
  cases.push_back({"array of objects as the value", false,
                   OwnedValue::array({obj({{"a", OwnedValue::boolean(true)}}), obj({{"b", OwnedValue::boolean(true)}})}),
                   {"attrs/a", "attrs/b"}});
  // The outer key plus 19 nested ones make 20 segments, the last depth that kJsonDepthBudget
  // allows.
  cases.push_back({"level 20 recorded", false, obj({{"k", nest(19, OwnedValue::boolean(true))}}),
                   {nest_path("attrs", 20)}});
  // One object more than the case above. The value is dropped silently: add_doc_value must still
  // succeed.
  cases.push_back({"level 21 dropped", false, obj({{"k", nest(20, OwnedValue::boolean(true))}}), {}});
  {
    // An array counts as a level: the leaf in the array is at level 21.
    OwnedValue deep = nest(19, OwnedValue::array({OwnedValue::boolean(true)}));
    cases.push_back({"array counted as a level", false, obj({{"k", std::move(deep)}}), {}});
  }
  // The sibling "c" shows that only the offending entry is skipped, not the rest of the object.
  cases.push_back({"key holding 0x00 skipped", false,
                   obj({{std::string("a\0b", 3), OwnedValue::boolean(true)}, {"c", OwnedValue::boolean(true)}}),
                   {"attrs/c"}});
  cases.push_back({"null and unsupported kinds skipped", false,
                   obj({{"n", OwnedValue()}, {"b", OwnedValue::bytes({1, 2})}, {"ok", OwnedValue::boolean(false)}}),
                   {"attrs/ok"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new writer, because columns left from an earlier case would show up in the
    // names.
    FastFieldsWriter w = make_writer({FieldEntry::new_json(
        "attrs", schema::JsonObjectOptions()
                     .set_fast(schema::FastFieldTextOptions::is_enabled(true))
                     .set_expand_dots_enabled(c.expand_dots))});
    ASSERT_TRUE(w.add_doc_value(0, Field(0), c.value).ok());
    document::CompactDoc empty;
    // Counts row 0, where the value was recorded. Without it doc_count() would stay 0 and the file
    // would be written for no rows.
    ASSERT_TRUE(w.add_document(empty).ok());
    auto dump = serialize_and_dump(std::move(w));
    std::vector<std::string> names;
    for (const auto& col : dump.columns) {
      EXPECT_EQ(col.type, "Bool") << col.name;
      names.push_back(col.name);
    }
    EXPECT_EQ(names, c.bool_columns);
  }
}

// With expand-dots on, the key "x.y" splits into two segments while the dot in the field name
// "at.tr" stays. The date of -1.5 s keeps its half second here, unlike the same value in a date
// field of seconds precision.
TEST(FastFieldsWriter, JsonFieldNameIsNeverSplitAndTextsUseTheTokenizer) {
  FastFieldsWriter w = make_writer({FieldEntry::new_json(
      "at.tr", schema::JsonObjectOptions()
                   .set_fast(schema::FastFieldTextOptions::with_tokenizer("default"))
                   .set_expand_dots_enabled(true))});
  OwnedValue v = obj({{"x.y", OwnedValue::str("Big Cat")}, {"d", OwnedValue::date(DateTime::from_timestamp_nanos(-1'500'000'000))}});
  ASSERT_TRUE(w.add_doc_value(0, Field(0), v).ok());
  ASSERT_TRUE(w.add_document(document::CompactDoc()).ok());
  auto dump = serialize_and_dump(std::move(w));
  const auto* text = testing::find_column(dump, "at.tr/x/y", "Str");
  const auto* date = testing::find_column(dump, "at.tr/d", "DateTime");
  ASSERT_TRUE(text && date);
  EXPECT_EQ(text->rows, (Rows{{"big", "cat"}}));
  EXPECT_EQ(date->rows, (Rows{{"-1500000000"}})) << "dates inside JSON are not truncated";
}

TEST(FastFieldsWriter, OtherNumericalKindsOnAFixedColumn) {
  struct Case {
    OwnedValue value;
    const char* recorded;  // nullptr: refused
  };
  const Case cases[] = {
      {OwnedValue::u64(3), "3"},       {OwnedValue::i64(5), "5"},
      {OwnedValue::f64(2.0), "2"},     {OwnedValue::i64(-1), nullptr},
      {OwnedValue::f64(2.5), nullptr}, {OwnedValue::f64(-0.5), nullptr},
  };
  for (const Case& c : cases) {
    FastFieldsWriter w = make_writer({FieldEntry::new_u64("price", schema::NumericOptions().set_fast())});
    auto r = w.add_doc_value(0, Field(0), c.value);
    // The row can still be counted after a refusal; it then holds no value.
    ASSERT_TRUE(w.add_document(document::CompactDoc()).ok());
    if (c.recorded == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), FulmexError::Kind::kSchemaError);
      EXPECT_EQ(r.error().to_string(), "Schema error: 'Expected a U64 for field \"price\"'");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
    auto dump = serialize_and_dump(std::move(w));
    const auto* col = testing::find_column(dump, "price", "U64");
    // The column must exist even when the value was refused, since a u64 fast field declares it
    // when the writer is built.
    ASSERT_NE(col, nullptr);
    EXPECT_EQ(col->rows, c.recorded ? Rows{{c.recorded}} : Rows{{}});
  }
}

TEST(FastFieldsWriter, ErrorsStopTheDocument) {
  tokenizer::TokenizerManager tokenizers;
  schema::SchemaBuilder b;
  ASSERT_TRUE(b.add_text_field("t", schema::TextOptions().set_fast(schema::FastFieldTextOptions::with_tokenizer("nope"))).ok());
  // An unknown tokenizer is reported when the writer is built, before any document is added.
  auto missing = FastFieldsWriter::from_schema_and_tokenizer_manager(std::move(b).build(), tokenizers);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "An invalid argument was passed: 'Tokenizer \"nope\" not found'");

  // A refused value leaves the row uncounted; arrays nested without end are
  // refused, not walked into the stack.
  FastFieldsWriter w = make_writer({FieldEntry::new_u64("price", schema::NumericOptions().set_fast())});
  document::CompactDoc bad;
  ASSERT_TRUE(bad.add_f64(Field(0), 0.5).ok());
  EXPECT_FALSE(w.add_document(bad).ok());
  EXPECT_EQ(w.doc_count(), 0u);
  OwnedValue deep = OwnedValue::u64(1);
  // The <= makes kMaxArrayNesting + 1 arrays, one more than allowed. The innermost value is a
  // valid u64, so only the nesting can cause the refusal.
  for (uint32_t i = 0; i <= kMaxArrayNesting; ++i) deep = OwnedValue::array({std::move(deep)});
  auto r = w.add_doc_value(0, Field(0), deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FulmexError::Kind::kInvalidArgument);
}

}  // namespace
}  // namespace fulmex::fastfield
