/*
 * Pins the stored format down to exact bytes for single values, containers and document frames,
 * and checks how failures are reported. Most cases encode into an in-memory writer and compare the
 * complete output, so a changed code, byte order or length form fails here. Values of a compact
 * document are compared with the encoding of equal owned values instead of with literal bytes.
 */
#include "fulmex/src/document/binary_value_serializer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/src/document/owned_value.h"

namespace fulmex::document {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void; after a failure the
// bytes written so far are still returned.
Bytes encode(const OwnedValue& v) {
  common::VecWriter w;
  BinaryValueSerializer s(w);
  auto r = s.serialize_value(ValueHandle(v));
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(w).take();
}

// Joins the parts so that an expected frame can be written with one part per field value.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BinaryValueSerializerTest, ValueEncodings) {
  struct Case {
    OwnedValue value;
    Bytes bytes;
  };
  // Seventeen bytes: the code 0x0A and the sixteen of the address. The value 1 is little-endian,
  // so its only nonzero byte follows the code directly.
  Bytes ip = {0x0A, 0x01};
  ip.resize(17, 0);
  // The date -2 is two's complement with its low byte, 0xFE, first. The f64 rows hold the
  // order-mapped form, not the raw bits. The object with one entry has the count byte 0x82, since
  // key and value count separately.
  const Case cases[] = {
      {OwnedValue::str("ab"), {0x00, 0x82, 'a', 'b'}},
      {OwnedValue::str(""), {0x00, 0x80}},
      {OwnedValue::u64(1), {0x01, 1, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue::i64(-1), {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {OwnedValue::facet(schema::Facet::from_encoded(std::string("a\0b", 3))), {0x03, 0x83, 'a', 0, 'b'}},
      {OwnedValue::bytes({9}), {0x04, 0x81, 9}},
      {OwnedValue::date(DateTime::from_timestamp_nanos(-2)), {0x05, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {OwnedValue::f64(1.0), {0x06, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {OwnedValue::f64(-1.0), {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x40}},
      {OwnedValue::boolean(true), {0x09, 0x01}},
      {OwnedValue(), {0x0B}},
      {OwnedValue::ip_addr(Ipv6Addr::from_u128(1)), ip},
      {OwnedValue::array({}), {0x0C, 0x80}},
      {OwnedValue::array({OwnedValue::u64(1), OwnedValue::u64(2)}),
       {0x0C, 0x82, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0x01, 2, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue::object({{"a", OwnedValue::boolean(true)}}), {0x0D, 0x82, 0x00, 0x81, 'a', 0x09, 0x01}},
      {OwnedValue::object({}), {0x0D, 0x80}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.value), c.bytes);
}

TEST(BinaryValueSerializerTest, PreTokenizedTextIsExtendedJson) {
  const PreTokenizedString pre{"hi", {}};
  const std::string json = tokenizer_api::pre_tokenized_string_to_json(pre);
  ASSERT_EQ(json, R"({"text":"hi","tokens":[]})");
  // One length byte is enough below 128; the 25 bytes of this JSON give 0x99.
  Bytes expected = {0x07, 0x00, static_cast<std::uint8_t>(0x80 | json.size())};
  expected.insert(expected.end(), json.begin(), json.end());
  EXPECT_EQ(encode(OwnedValue::pre_tok_str(pre)), expected);
}

TEST(BinaryValueSerializerTest, CompactDocValuesEncodeLikeOwnedOnes) {
  CompactDoc d;
  // Negative zero equals 0.0 in a comparison but has different bits, so losing its sign on either
  // path would show in the bytes.
  ASSERT_TRUE(d.add_f64(Field(0), -0.0).ok());
  ASSERT_TRUE(d.add_ip_addr(Field(0), Ipv6Addr::from_ipv4_mapped(1, 2, 3, 4)).ok());
  // This character takes two bytes in UTF-8, so the length must count bytes, not characters.
  ASSERT_TRUE(d.add_text(Field(0), "é").ok());
  const OwnedValue owned[] = {OwnedValue::f64(-0.0), OwnedValue::ip_addr(Ipv6Addr::from_ipv4_mapped(1, 2, 3, 4)),
                              OwnedValue::str("é")};
  for (std::size_t i = 0; i < 3; ++i) {
    common::VecWriter w;
    BinaryValueSerializer s(w);
    ASSERT_TRUE(s.serialize_value(ValueHandle(d.value_at(i))).ok());
    EXPECT_EQ(w.bytes(), encode(owned[i])) << i;
  }
}

TEST(DocumentFrameTest, StoredFieldsOnlyInDocumentOrder) {
  // Ids follow the order of adding: "n" is 0, "hidden" is 1 and "s" is 2.
  schema::SchemaBuilder b;
  ASSERT_TRUE(b.add_u64_field("n", schema::NumericOptions().set_stored()).ok());
  ASSERT_TRUE(b.add_u64_field("hidden", schema::NumericOptions().set_indexed()).ok());
  ASSERT_TRUE(b.add_text_field("s", schema::TextOptions().set_stored()).ok());
  const schema::Schema schema = std::move(b).build();

  // Values are added in falling id order, so the expected bytes tell document order from id order.
  CompactDoc d;
  ASSERT_TRUE(d.add_text(Field(2), "x").ok());
  ASSERT_TRUE(d.add_u64(Field(1), 99).ok());
  ASSERT_TRUE(d.add_u64(Field(0), 7).ok());
  common::VecWriter w;
  ASSERT_TRUE(serialize_stored_fields(d, schema, w).ok());
  // Field 1 is not stored, so the count is 2 (0x82) and neither its id nor its 99 appears.
  EXPECT_EQ(w.bytes(), cat({{0x82}, {2, 0, 0, 0, 0x00, 0x81, 'x'}, {0, 0, 0, 0, 0x01, 7, 0, 0, 0, 0, 0, 0, 0}}));

  common::VecWriter empty;
  ASSERT_TRUE(serialize_stored_fields(CompactDoc(), schema, empty).ok());
  // A document without values still has a frame: the count 0, encoded as 0x80.
  EXPECT_EQ(empty.bytes(), Bytes{0x80});

  // A pre-tokenized value is stored as its text only.
  CompactDoc p;
  ASSERT_TRUE(p.add_pre_tokenized_text(Field(2), PreTokenizedString{"ab", {tokenizer_api::Token{0, 2, 0, "ab", 1}}}).ok());
  common::VecWriter pw;
  ASSERT_TRUE(serialize_stored_fields(p, schema, pw).ok());
  // Exactly what the plain text "ab" would give in this field; the token leaves no trace.
  EXPECT_EQ(pw.bytes(), (Bytes{0x81, 2, 0, 0, 0, 0x00, 0x82, 'a', 'b'}));
}

TEST(BinaryValueSerializerTest, CountMismatchAndWriterErrors) {
  common::VecWriter w;
  auto arr = BinaryArraySerializer::begin(w, 2);
  ASSERT_TRUE(arr.ok());
  const OwnedValue one = OwnedValue::u64(1);
  // One element of the two promised, so the write itself succeeds and only end reports the
  // shortfall.
  ASSERT_TRUE(arr->serialize_element(one).ok());
  auto end = arr->end();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind(), common::IoError::Kind::kOther);
  EXPECT_EQ(end.error().to_string(),
            "Unexpected number of entries written to serializer, expected 2 entries, got 1 entries");
  auto obj = BinaryObjectSerializer::begin(w, 1);
  ASSERT_TRUE(obj.ok());
  // One promised entry is expected as two, its key and its value.
  EXPECT_EQ(obj->end().error().to_string(),
            "Unexpected number of entries written to serializer, expected 2 entries, got 0 entries");

  // A writer that accepts nothing: its error comes back unchanged.
  struct Full final : common::Write {
    common::IoResult<std::size_t> write(std::span<const std::uint8_t>) override {
      return common::IoError(common::IoError::Kind::kOther, "disk full");
    }
    common::IoResult<void> flush() override { return {}; }
  } full;
  BinaryValueSerializer s(full);
  // Fails on the code byte, the first thing written for a u64.
  auto r = s.serialize_value(ValueHandle(one));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "disk full");
}

}  // namespace
}  // namespace fulmex::document
