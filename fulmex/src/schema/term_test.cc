/*
 * Checks terms by their exact bytes, by the order those bytes sort in and by their debug text,
 * then checks how JsonPathWriter joins path segments. The helpers bytes_of and value_of copy a
 * term's bytes out so that they can be compared with literal byte lists. The order checks sort the
 * built terms and compare each position with the listed value, so their inputs have to be written
 * in ascending order. The tests share no state, so they can run in any order.
 */
#include "fulmex/src/schema/term.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/src/schema/json_path_writer.h"

namespace fulmex::schema {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The copy is needed for EXPECT_EQ, since std::span has no operator==.
Bytes bytes_of(const Term& t) {
  auto s = t.serialized_term();
  return Bytes(s.begin(), s.end());
}

Bytes value_of(const Term& t) {
  auto s = t.value_bytes();
  return Bytes(s.begin(), s.end());
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(TermTest, LayoutIsBigEndianFieldTypeThenValue) {
  const Bytes payload = {1, 2};
  const Term t = Term::with_bytes_and_field_and_payload(Type::kBytes, Field(3), payload);
  EXPECT_EQ(bytes_of(t), (Bytes{0, 0, 0, 3, 'b', 1, 2}));
  EXPECT_EQ(t.field(), Field(3));
  EXPECT_EQ(t.typ(), Type::kBytes);
  EXPECT_EQ(t.debug_string(), "Term(field=3, type=Bytes, [1, 2])");

  // Four different id bytes reveal any swap within the header.
  const Term big = Term::from_field_u64(Field(0x01020304), 1);
  EXPECT_EQ(bytes_of(big), (Bytes{1, 2, 3, 4, 'u', 0, 0, 0, 0, 0, 0, 0, 1}));

  Term empty = Term::with_capacity(8);
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(bytes_of(empty), (Bytes{0, 0, 0, 0, 0}));
  // Setting the header here works because no value bytes are present yet. The term built in steps
  // must equal the one the factory makes in a single call.
  empty.set_field_and_type(Field(9), Type::kStr);
  empty.append_bytes(text("ab"));
  EXPECT_EQ(empty, Term::from_field_text(Field(9), "ab"));
}

// The key of a JSON leaf in the indexing term table: header, path id, leaf.
TEST(TermTest, JsonTermTableKeyParts) {
  // Bytes 0 to 3 give field 0x0102, bytes 5 to 8 the path id 0x0a0b0c0d, and byte 9 starts the
  // leaf, the Str value "x".
  const Bytes key = {0, 0, 1, 2, 'j', 0x0a, 0x0b, 0x0c, 0x0d, 's', 'x'};
  EXPECT_EQ(Term::field_id_of(key), 0x0102u);
  EXPECT_EQ(Term::json_path_id_of(key), 0x0a0b0c0du);
  EXPECT_EQ(key[Term::kJsonLeafOffset], 's');
  // One byte short of a path id: none, not a read past the key.
  EXPECT_EQ(Term::json_path_id_of(std::span(key).first(Term::kJsonLeafOffset - 1)), std::nullopt);
  // The header and the id are enough; the leaf itself may be absent.
  EXPECT_EQ(Term::json_path_id_of(std::span(key).first(Term::kJsonLeafOffset)), 0x0a0b0c0du);
}

TEST(TermTest, ValueEncodings) {
  struct Case {
    Term term;
    Bytes value;
  };
  // Signed values and dates have the sign bit flipped, so -1 becomes 7FFF... and 0 becomes
  // 8000.... The facet string is given a length of 3, as a plain C string would end at its 0x00.
  const Case cases[] = {
      {Term::from_field_u64(Field(0), 1), {0, 0, 0, 0, 0, 0, 0, 1}},
      {Term::from_field_i64(Field(0), -1), {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Term::from_field_i64(Field(0), 0), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Term::from_field_f64(Field(0), 1.0), {0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {Term::from_field_f64(Field(0), -1.0), {0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Term::from_field_bool(Field(0), true), {0, 0, 0, 0, 0, 0, 0, 1}},
      {Term::from_field_date(Field(0), DateTime::from_timestamp_nanos(-1)),
       {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Term::from_field_facet(Field(0), std::string("a\0b", 3)), {'a', 0, 'b'}},
      {Term::from_field_ip_addr(Field(0), Ipv6Addr::from_ipv4_mapped(10, 0, 0, 1)),
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(c.term), c.value) << c.term.debug_string();
}

// Sorting the terms as byte strings must sort the values.
template <typename T, typename MakeTerm>
void expect_order_preserved(std::vector<T> values, MakeTerm make) {
  std::vector<Term> terms;
  for (const T& v : values) terms.push_back(make(v));
  // Term compares its byte vectors, so the sort knows nothing of the values. An encoding that
  // broke the order would move a term away from its listed position.
  std::sort(terms.begin(), terms.end());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(terms[i], make(values[i])) << "position " << i;
  }
}

TEST(TermTest, NumericEncodingsPreserveOrder) {
  constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
  // 255 and 256 end in 00 FF and 01 00, so this pair would change places if the low byte were
  // stored first.
  expect_order_preserved<std::int64_t>({i64_min, i64_min + 1, -256, -1, 0, 1, 255, 256, i64_max},
                                       [](std::int64_t v) { return Term::from_field_i64(Field(1), v); });
  expect_order_preserved<std::int64_t>(
      {i64_min, -1'500'000'000, -1, 0, 1, i64_max},
      [](std::int64_t v) { return Term::from_field_date(Field(1), DateTime::from_timestamp_nanos(v)); });
  expect_order_preserved<std::uint64_t>({0, 1, 255, 256, std::numeric_limits<std::uint64_t>::max()},
                                        [](std::uint64_t v) { return Term::from_field_u64(Field(1), v); });
  constexpr double inf = std::numeric_limits<double>::infinity();
  // -0.0 and 0.0 are equal as doubles yet encode as 7FFF... and 8000..., so each has its own fixed
  // position.
  expect_order_preserved<double>(
      {-inf, std::numeric_limits<double>::lowest(), -1.5, -1.0, -std::numeric_limits<double>::denorm_min(),
       -0.0, 0.0, std::numeric_limits<double>::denorm_min(), 1e-300, 1.0, 2.5,
       std::numeric_limits<double>::max(), inf},
      [](double v) { return Term::from_field_f64(Field(1), v); });
  // A positive NaN sorts above +inf and a negative one below -inf; both
  // survive the round trip.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The quiet NaN 7FF8... maps to FFF8..., above FFF0... for +inf. With the sign set it maps to
  // 0007..., below 000F... for -inf.
  EXPECT_GT(f64_to_u64(nan), f64_to_u64(inf));
  EXPECT_LT(f64_to_u64(-nan), f64_to_u64(-inf));
  EXPECT_TRUE(std::isnan(u64_to_f64(f64_to_u64(nan))));
  for (double v : {-0.0, 0.0, -2.5, 1e300}) {
    // Bits are compared because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(u64_to_f64(f64_to_u64(v))), std::bit_cast<std::uint64_t>(v));
  }
  expect_order_preserved<Ipv6Addr>(
      {Ipv6Addr::from_u128(0), Ipv6Addr::from_u128(1), Ipv6Addr::from_ipv4_mapped(1, 2, 3, 4),
       Ipv6Addr::from_ipv4_mapped(255, 0, 0, 0), Ipv6Addr::from_u128(~u128{0})},
      [](const Ipv6Addr& v) { return Term::from_field_ip_addr(Field(1), v); });
}

TEST(TermTest, DebugForms) {
  // The literal is split because "\x01b" would be read as one longer hex escape.
  Term json = Term::from_field_json_path(Field(2), "a\x01" "b");
  json.append_json_value(Type::kStr, text("x"));
  // Seven bytes are one short of a U64, so as_u64 gives none and the text stops after the comma.
  Term short_u64 = Term::with_bytes_and_field_and_payload(Type::kU64, Field(0), Bytes(7, 0));
  Term bad_str = Term::with_bytes_and_field_and_payload(Type::kStr, Field(0), Bytes{0xFF});
  // With no 0x00 to end the path, append_json returns before it writes anything.
  Term json_no_end = Term::with_bytes_and_field_and_payload(Type::kJson, Field(0), text("ab"));
  struct Case {
    Term term;
    std::string_view debug;
  };
  const Case cases[] = {
      {short_u64, "Term(field=0, type=U64, )"},
      {bad_str, "Term(field=0, type=Str, )"},
      {json_no_end, "Term(field=0, type=Json, )"},
      {json, "Term(field=2, type=Json, path=a.b, type=Str, \"x\")"},
      {Term::from_field_text(Field(1), "say \"hi\"\n"), "Term(field=1, type=Str, \"say \\\"hi\\\"\\n\")"},
      {Term::from_field_u64(Field(1), 42), "Term(field=1, type=U64, 42)"},
      {Term::from_field_i64(Field(1), -7), "Term(field=1, type=I64, -7)"},
      {Term::from_field_f64(Field(1), 1.0), "Term(field=1, type=F64, 1.0)"},
      {Term::from_field_f64(Field(1), -2.5), "Term(field=1, type=F64, -2.5)"},
      {Term::from_field_f64(Field(1), 1e16), "Term(field=1, type=F64, 1e16)"},
      {Term::from_field_f64(Field(1), 1.5e-7), "Term(field=1, type=F64, 1.5e-7)"},
      {Term::from_field_bool(Field(1), false), "Term(field=1, type=Bool, false)"},
      {Term::with_bytes_and_field_and_payload(Type::kBool, Field(1), Bytes{0, 0, 0, 0, 0, 0, 2, 0}),
       "Term(field=1, type=Bool, true)"},
      {Term::from_field_date(Field(1), DateTime::from_timestamp_nanos(1'500'000'000)),
       "Term(field=1, type=Date, 1970-01-01T00:00:01.5Z)"},
      {Term::from_field_facet(Field(1), std::string("a\0b", 3)), "Term(field=1, type=Facet, Facet(/a/b))"},
      {Term::from_field_ip_addr(Field(1), Ipv6Addr::from_u128(1)), "Term(field=1, type=IpAddr, ::1)"},
      {Term::from_field_bytes(Field(1), Bytes{}), "Term(field=1, type=Bytes, [])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.term.debug_string(), c.debug);
}

TEST(TermDeathTest, InvalidTypeCodeStops) {
  // with_capacity leaves type code 0, which type_from_code rejects, so debug_string reaches the
  // panic through ValueBytes::typ.
  EXPECT_DEATH((void)Term::with_capacity(0).debug_string(), "The term has an invalid type code");
}

TEST(JsonPathWriterTest, SegmentsAndDots) {
  // Both modes get the same pushes. With expansion on, the dot in "b.c" turns into the 0x01
  // separator; with it off, the dot stays as text.
  for (bool expand : {false, true}) {
    JsonPathWriter w;
    w.set_expand_dots(expand);
    w.push("a");
    w.push("b.c");
    w.push("d");
    EXPECT_EQ(w.as_str(), expand ? "a\x01" "b\x01" "c\x01" "d" : "a\x01" "b.c\x01" "d");
    w.pop();
    EXPECT_EQ(w.as_str(), expand ? "a\x01" "b\x01" "c" : "a\x01" "b.c");
    w.pop();
    w.pop();
    w.pop();  // on an empty stack: nothing
    EXPECT_EQ(w.as_str(), "");
  }
  // A dot of the field name, pushed before expansion is switched on, stays.
  JsonPathWriter w;
  w.push("my.field");
  w.set_expand_dots(true);
  w.push("k.v");
  EXPECT_EQ(w.as_str(), "my.field\x01k\x01v");
  // clear drops the expansion flag along with the segments, so a reused writer needs
  // set_expand_dots again. The next push starts without a leading separator.
  w.clear();
  EXPECT_FALSE(w.expand_dots());
  EXPECT_EQ(w.num_segments(), 0u);
  w.push("x");
  EXPECT_EQ(w.as_str(), "x");
}

}  // namespace
}  // namespace fulmex::schema
