/*
 * Checks the compact document from both sides: the raw node bytes and entries against the exact
 * layout, and the values read back through the visiting interface. Containers are assembled by
 * hand from serialized addresses to exercise their iterators, and address decoding gets its own
 * table of good and broken inputs. The last test walks an owned value through the same interface,
 * which code handling either kind of document depends on.
 */
#include "fulmex/src/document/compact_doc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/common/vint.h"
#include "fulmex/src/document/owned_value.h"

namespace fulmex::document {
namespace {

using Bytes = std::vector<std::uint8_t>;
using C = CompactDocTypeCode;

// Copies the bytes, because the span from node_data is valid only until the next add.
Bytes node_bytes(const CompactDoc& d) { return Bytes(d.node_data().begin(), d.node_data().end()); }

// An unpacked copy of an entry, as the document's own entry type is private; the defaulted
// equality lets gtest compare whole lists.
struct EntryView {
  std::uint32_t field;
  C code;
  std::uint32_t payload;
  friend bool operator==(const EntryView&, const EntryView&) = default;
};

std::vector<EntryView> entries(const CompactDoc& d) {
  std::vector<EntryView> out;
  d.for_each_field_value([&](Field f, CompactDocValue v) {
    out.push_back({f.field_id(), v.addr().type_code, v.addr().payload});
  });
  return out;
}

TEST(CompactDocTest, NodeDataAndEntriesFollowTheLayout) {
  CompactDoc u;
  ASSERT_TRUE(u.add_u64(Field(1), 5).ok());
  EXPECT_EQ(node_bytes(u), (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(entries(u), (std::vector<EntryView>{{1, C::kU64, 0}}));

  CompactDoc d;
  ASSERT_TRUE(d.add_text(Field(0), "ab").ok());
  ASSERT_TRUE(d.add_bytes(Field(0), Bytes{}).ok());
  // "ab" takes three bytes with its length, so the empty value starts at offset 3 and still costs
  // the byte 0x80.
  EXPECT_EQ(node_bytes(d), (Bytes{0x82, 'a', 'b', 0x80}));
  EXPECT_EQ(entries(d), (std::vector<EntryView>{{0, C::kStr, 0}, {0, C::kBytes, 3}}));

  // Bool and Null cost an entry but no node bytes.
  ASSERT_TRUE(d.add_bool(Field(2), true).ok());
  ASSERT_TRUE(d.add_leaf(Field(2), ReferenceValueLeaf::null()).ok());
  EXPECT_EQ(d.node_data().size(), 4u);
  // The payload of a bool is the value itself and that of a null is 0; neither is an offset into
  // the node data.
  EXPECT_EQ(entries(d)[2], (EntryView{2, C::kBool, 1}));
  EXPECT_EQ(entries(d)[3], (EntryView{2, C::kNull, 0}));

  CompactDoc l;
  // The shortest length that needs two VInt bytes: the low seven bits of 128 are 0, giving 0x00,
  // and the remaining 1 with the end bit gives 0x81. With the text that makes 130 bytes.
  ASSERT_TRUE(l.add_text(Field(0), std::string(128, 'x')).ok());
  EXPECT_EQ(l.node_data()[0], 0x00);
  EXPECT_EQ(l.node_data()[1], 0x81);
  EXPECT_EQ(l.node_data().size(), 130u);

  CompactDoc f;
  ASSERT_TRUE(f.add_f64(Field(0), 1.0).ok());
  ASSERT_TRUE(f.add_ip_addr(Field(0), Ipv6Addr::from_u128(1)).ok());
  Bytes expected = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 1};  // raw bits, then the u128 little-endian
  // Eight bytes for the double and sixteen for the address, with no length before either.
  expected.resize(8 + 16, 0);
  EXPECT_EQ(node_bytes(f), expected);
}

TEST(CompactDocTest, FieldIdsAbove16BitsFailAndChangeNothing) {
  CompactDoc d;
  // The largest id that fits is accepted, so the failure below marks the exact limit.
  ASSERT_TRUE(d.add_u64(Field(65535), 1).ok());
  auto r = d.add_u64(Field(65536), 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FulmexError::Kind::kInvalidArgument);
  EXPECT_NE(r.error().to_string().find("65535"), std::string::npos);
  EXPECT_EQ(d.num_field_values(), 1u);
  // Still the eight bytes of the first value: the refused one was not stored before its id was
  // checked.
  EXPECT_EQ(d.node_data().size(), 8u);
}

TEST(CompactDocTest, EveryLeafReadsBackInInsertionOrder) {
  PreTokenizedString pre{"hello", {tokenizer_api::Token{0, 5, 0, "hello", 1}}};
  const Bytes raw = {0, 255};
  CompactDoc d;
  // Field 3 comes before field 0, so reading back in id order would fail the checks below.
  ASSERT_TRUE(d.add_text(Field(3), "t").ok());
  ASSERT_TRUE(d.add_u64(Field(3), 7).ok());
  ASSERT_TRUE(d.add_i64(Field(0), -9).ok());
  ASSERT_TRUE(d.add_f64(Field(0), -2.5).ok());
  ASSERT_TRUE(d.add_date(Field(0), DateTime::from_timestamp_nanos(-1)).ok());
  // The explicit length 3 keeps the 0x00 separator and the step after it; a bare literal would end
  // at "a".
  ASSERT_TRUE(d.add_facet(Field(0), std::string("a\0b", 3)).ok());
  ASSERT_TRUE(d.add_bytes(Field(0), raw).ok());
  ASSERT_TRUE(d.add_ip_addr(Field(0), Ipv6Addr::from_ipv4_mapped(1, 2, 3, 4)).ok());
  ASSERT_TRUE(d.add_bool(Field(0), false).ok());
  ASSERT_TRUE(d.add_pre_tokenized_text(Field(0), pre).ok());

  std::vector<ReferenceValue> values;
  // The values are used after the callback has returned. That works because d gets no further
  // adds, which could move the node data they view.
  d.for_each_field_value([&](Field, CompactDocValue v) { values.push_back(v.as_value()); });
  ASSERT_EQ(values.size(), 10u);
  EXPECT_EQ(d.field_at(0), Field(3));
  EXPECT_EQ(values[0].as_leaf()->as_str(), "t");
  EXPECT_EQ(values[1].as_leaf()->as_u64(), 7u);
  EXPECT_EQ(values[2].as_leaf()->as_i64(), -9);
  EXPECT_EQ(values[3].as_leaf()->as_f64(), -2.5);
  EXPECT_EQ(values[4].as_leaf()->as_date(), DateTime::from_timestamp_nanos(-1));
  EXPECT_EQ(values[5].as_leaf()->as_facet(), std::string_view("a\0b", 3));
  auto b = values[6].as_leaf()->as_bytes();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(Bytes(b->begin(), b->end()), raw);
  EXPECT_EQ(values[7].as_leaf()->as_ip_addr(), Ipv6Addr::from_ipv4_mapped(1, 2, 3, 4));
  EXPECT_EQ(values[8].as_leaf()->as_bool(), false);
  ASSERT_NE(values[9].as_leaf()->as_pre_tok_str(), nullptr);
  // Comparing tokens as well as text shows that the round trip through JSON loses nothing.
  EXPECT_EQ(*values[9].as_leaf()->as_pre_tok_str(), pre);

  // The shortcut to a value's bytes answers for Bytes values only: not for
  // text or facets, whose nodes are laid out alike.
  for (size_t i = 0; i < d.num_field_values(); ++i) {
    const auto bytes = d.value_at(i).bytes_if_bytes();
    // Index 6 is the add_bytes call above.
    ASSERT_EQ(bytes.has_value(), i == 6) << i;
    if (bytes) {
      EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), raw);
    }
  }
}

// No operation adds containers; this builds their nodes by hand, as a
// writer of containers must lay them out.
TEST(CompactDocTest, ObjectAndArrayBodiesAreIterated) {
  CompactDoc d;
  // A key is a bare length-prefixed node; its type code appears only in the address that points to
  // it.
  const std::uint32_t key = d.write_bytes_into(Bytes{'k'});
  const ValueAddr one = d.add_value_leaf(ReferenceValueLeaf::u64(1));
  const ValueAddr yes = d.add_value_leaf(ReferenceValueLeaf::boolean(true));
  Bytes object_body;
  // An address is a type code byte and a VInt payload. The object body alternates them: key
  // address, then value address.
  ValueAddr{C::kStr, key}.serialize_into(object_body);
  one.serialize_into(object_body);
  Bytes array_body;
  one.serialize_into(array_body);
  yes.serialize_into(array_body);
  array_body.push_back(13);  // an unreadable address ends the iteration
  // Bodies are written after their children, since they hold the children's addresses. Each body
  // is itself a length-prefixed node.
  const ValueAddr object{C::kObject, d.write_bytes_into(object_body)};
  const ValueAddr array{C::kArray, d.write_bytes_into(array_body)};

  ReferenceValue o = CompactDocValue(d, object).as_value();
  ASSERT_NE(o.as_object(), nullptr);
  auto entry = o.as_object()->next();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->first, "k");
  EXPECT_EQ(entry->second.as_value().as_leaf()->as_u64(), 1u);
  // as_object gives the same iterator each time, so this call continues after "k" and finds the
  // end of the body.
  EXPECT_FALSE(o.as_object()->next().has_value());

  ReferenceValue a = CompactDocValue(d, array).as_value();
  ASSERT_NE(a.as_array(), nullptr);
  EXPECT_EQ(a.as_array()->next()->as_value().as_leaf()->as_u64(), 1u);
  EXPECT_EQ(a.as_array()->next()->as_value().as_leaf()->as_bool(), true);
  // The third address is the stray 13, and it ends the iteration just as the end of the body
  // would.
  EXPECT_FALSE(a.as_array()->next().has_value());
}

TEST(ValueAddrTest, DeserializeErrors) {
  struct Case {
    Bytes input;
    std::string_view error;  // empty: success
  };
  // The rows cover a missing type code, an unknown one, a missing payload and a payload cut short:
  // 0x05 lacks the end bit, so another byte is expected. In the last row 0x00 0x81 decodes to 0 +
  // (1 << 7) = 128.
  const Case cases[] = {
      {{}, "failed to fill whole buffer"},
      {{13, 0x80}, "Invalid value type id: 13"},
      {{2}, "Reach end of buffer while reading VInt"},
      {{2, 0x05}, "Reach end of buffer while reading VInt"},
      {{12, 0x00, 0x81}, ""},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> in(c.input);
    auto r = ValueAddr::deserialize(in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, (ValueAddr{C::kArray, 128}));
      // deserialize advances the span it is given, so an empty rest shows that the code and both
      // payload bytes were consumed.
      EXPECT_TRUE(in.empty());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  // The payload keeps its low 32 bits.
  Bytes big = {1};
  // 2^32 + 9 has bit 32 set; dropping it leaves 9.
  common::VInt::serialize_into_vec((std::uint64_t{1} << 32) | 9, big);
  std::span<const std::uint8_t> in(big);
  EXPECT_EQ(ValueAddr::deserialize(in)->payload, 9u);
}

TEST(OwnedValueTest, VisitsScalarsAndContainers) {
  OwnedValue v = OwnedValue::object(
      {{"a", OwnedValue::array({OwnedValue::u64(1), OwnedValue()})},
       {"f", OwnedValue::facet(schema::Facet::from_encoded("x"))}});
  // The visited value reads from v, so v has to outlive it.
  ReferenceValue r = v.as_value();
  ASSERT_NE(r.as_object(), nullptr);
  auto a = r.as_object()->next();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->first, "a");
  // Kept in a variable because the iterator's position must last over the three next calls below.
  ReferenceValue arr = a->second.as_value();
  ASSERT_NE(arr.as_array(), nullptr);
  EXPECT_EQ(arr.as_array()->next()->as_value().as_leaf()->as_u64(), 1u);
  EXPECT_EQ(arr.as_array()->next()->as_value().as_leaf()->kind(), LeafKind::kNull);
  EXPECT_FALSE(arr.as_array()->next().has_value());
  // Walking the inner array has not disturbed the outer iterator, which goes on with the second
  // entry.
  auto f = r.as_object()->next();
  EXPECT_EQ(f->second.as_value().as_leaf()->as_facet(), "x");
  EXPECT_FALSE(r.as_object()->next().has_value());
}

}  // namespace
}  // namespace fulmex::document
