/*
 * Runs the JSON value walk against a recording postings writer and compares the terms byte for
 * byte with their documents and positions. The fixture owns the state that the walk borrows: hits
 * and path ids build up over the calls of one test, while token positions restart with each call
 * of its index helper. Tests go through that helper or, where the state after a failure or a
 * special value type matters, call the walk directly, and then look at the hits, the path table or
 * the error. The last test drives the path id table alone.
 */
#include "fulmex/src/core/json_utils/json_indexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fulmex/src/document/compact_doc.h"
#include "fulmex/src/document/owned_value.h"
#include "fulmex/src/tokenizer/simple_tokenizer.h"

namespace fulmex::core::json_utils {
namespace {

using document::OwnedValue;
using Bytes = std::vector<uint8_t>;

// Records every subscription; text is numbered as the real writers do (one
// free position after each value).
class RecordingWriter final : public postings::PostingsWriter {
 public:
  struct Hit {
    uint32_t doc;
    uint32_t position;
    Bytes key;
    friend bool operator==(const Hit&, const Hit&) = default;
  };

  Result<void> subscribe(uint32_t doc, uint32_t position, std::span<const uint8_t> key,
                         postings::IndexingContext&) override {
    hits.push_back({doc, position, Bytes(key.begin(), key.end())});
    return {};
  }
  // Records each token under the prefix plus the token's text, at position_base plus the token's
  // own position. The base then moves one past the highest token end, so the last token of one
  // value and the first of the next are never adjacent. From base 0, "x y" gives positions 0 and
  // 1, end 2 and a new base of 3.
  Result<void> index_text(uint32_t doc, tokenizer_api::TokenStream& tokens, const schema::Term& prefix,
                          postings::IndexingContext& ctx, postings::PositionState& state) override {
    // Kept in 64 bits so that base plus position cannot wrap while the maximum is taken. A stream
    // without tokens leaves it at the base, which still moves on by one.
    uint64_t end = state.position_base;
    while (tokens.advance()) {
      const auto& t = tokens.token();
      Bytes key(prefix.serialized_term().begin(), prefix.serialized_term().end());
      key.insert(key.end(), t.text.begin(), t.text.end());
      const uint64_t pos = state.position_base + t.position;
      end = std::max(end, pos + t.position_length);
      VORN_RETURN_IF_ERROR(subscribe(doc, static_cast<uint32_t>(pos), key, ctx));
      ++state.token_count;
    }
    state.position_base = static_cast<uint32_t>(end + 1);
    return {};
  }
  common::IoResult<void> serialize(std::span<const postings::TermEntry>, std::span<const std::string>,
                                   const postings::IndexingContext&, postings::FieldSerializer&) override {
    return {};
  }
  uint64_t total_num_tokens() const override { return hits.size(); }

  std::vector<Hit> hits;
};

constexpr uint32_t kField = 3;

// Header of field 3 ('j'), path id, type code, value bytes.
Bytes key(uint32_t path_id, char type, const Bytes& value) {
  // The field takes one byte after three zeros, so kField has to stay below 256; a larger constant
  // would not compile in this brace list. Path id 1 with type 'i' gives 0, 0, 0, 3, 'j', 0, 0, 0,
  // 1, 'i'.
  Bytes k = {0, 0, 0, kField, 'j', static_cast<uint8_t>(path_id >> 24), static_cast<uint8_t>(path_id >> 16),
             static_cast<uint8_t>(path_id >> 8), static_cast<uint8_t>(path_id), static_cast<uint8_t>(type)};
  for (uint8_t b : value) k.push_back(b);  // insert() trips a false array-bounds warning
  return k;
}
Bytes be64(uint64_t v) {
  Bytes b;
  // Most significant byte first, so comparing keys byte by byte orders them as the numbers would.
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

OwnedValue obj(std::vector<std::pair<std::string, OwnedValue>> members) {
  return OwnedValue::object(std::move(members));
}
OwnedValue arr(std::vector<OwnedValue> elements) { return OwnedValue::array(std::move(elements)); }

// GoogleTest builds a new fixture for each test, so path ids start at 0 in each one and no hits
// carry over.
class JsonIndexerTest : public ::testing::Test {
 protected:
  // Indexes `values` as the values of one field of document `doc`, as the
  // segment writer does (positions per field and document).
  Result<void> index(uint32_t doc, const std::vector<const OwnedValue*>& values, bool expand_dots = false) {
    // Cleared once per call and not per value: a second value in the same call goes on from the
    // base that the first one left.
    positions_.clear();
    for (const OwnedValue* v : values) {
      path_.clear();
      path_.set_expand_dots(expand_dots);
      // Cuts off what the previous value's last term left behind, so the walk again starts from
      // the bare field header.
      term_.truncate_value_bytes();
      VORN_RETURN_IF_ERROR(index_json_value(doc, *v, analyzer_, term_, path_,
                                            {writer_, ctx_, paths_, positions_}));
      EXPECT_EQ(path_.as_str(), "");
    }
    return {};
  }
  Result<void> index(const OwnedValue& v, bool expand_dots = false) { return index(0, {&v}, expand_dots); }

  std::vector<std::string> paths() const { return paths_.ordered_id_to_path(); }

  tokenizer::TextAnalyzer analyzer_ = tokenizer::TextAnalyzer::from(tokenizer::SimpleTokenizer());
  // Built by a lambda called on the spot, because the header must be in place before the first
  // value is indexed; the walk appends to it and does not write it.
  schema::Term term_ = [] {
    schema::Term t = schema::Term::with_capacity(16);
    t.set_field_and_type(schema::Field(kField), schema::Type::kJson);
    return t;
  }();
  schema::JsonPathWriter path_;
  RecordingWriter writer_;
  postings::IndexingContext ctx_{16};
  PathToUnorderedId paths_;
  IndexingPositionsPerPath positions_;
};

TEST_F(JsonIndexerTest, LeafEncodings) {
  // Flipping the top bit makes signed order match unsigned byte order: -1 becomes
  // 0x7FFFFFFFFFFFFFFF and sorts below 5, which becomes 0x8000000000000005.
  constexpr uint64_t kSign = uint64_t{1} << 63;
  struct Case {
    const char* name;
    OwnedValue value;
    char type;
    uint64_t code;
  };
  // A u64 that fits an i64 takes the 'i' code, so 5 gives the same term from either type; 2^63 no
  // longer fits and keeps 'u' with its plain value. A negative double has all its bits inverted:
  // -1.0 becomes 0x400FFFFFFFFFFFFF, below 1.0 at 0xBFF0000000000000. Dates are cut to whole
  // seconds toward zero, so -1.5 s becomes -1,000,000,000 ns and not -2,000,000,000.
  const Case cases[] = {
      {"u64 in signed range", OwnedValue::u64(5), 'i', 5 ^ kSign},
      {"i64 equal to it", OwnedValue::i64(5), 'i', 5 ^ kSign},
      {"u64 2^63", OwnedValue::u64(kSign), 'u', kSign},
      {"negative i64", OwnedValue::i64(-1), 'i', ~uint64_t{0} ^ kSign},
      {"f64 positive", OwnedValue::f64(1.0), 'f', 0x3FF0000000000000ULL ^ kSign},
      {"f64 negative", OwnedValue::f64(-1.0), 'f', ~0xBFF0000000000000ULL},
      {"true", OwnedValue::boolean(true), 'o', 1},
      {"false", OwnedValue::boolean(false), 'o', 0},
      {"date 1.5 s", OwnedValue::date(schema::DateTime::from_timestamp_nanos(1'500'000'000)), 'd',
       1'000'000'000 ^ kSign},
      {"date -1.5 s", OwnedValue::date(schema::DateTime::from_timestamp_nanos(-1'500'000'000)), 'd',
       static_cast<uint64_t>(int64_t{-1'000'000'000}) ^ kSign},
  };
  for (const Case& c : cases) {
    // Only the hits are reset. The path table stays, so each case finds the empty path again under
    // id 0 and the table ends with a single entry.
    writer_.hits.clear();
    // A top-level scalar is indexed under the empty path (id 0).
    ASSERT_TRUE(index(c.value).ok()) << c.name;
    ASSERT_EQ(writer_.hits.size(), 1u) << c.name;
    EXPECT_EQ(writer_.hits[0], (RecordingWriter::Hit{0, 0, key(0, c.type, be64(c.code))})) << c.name;
  }
  EXPECT_EQ(paths(), std::vector<std::string>{""});
}

// With expansion on, the key "a.b" is split into the segments a and b, the same path that the
// nested objects give. The second call therefore finds id 0 instead of allocating an id, and both
// keys are equal.
TEST_F(JsonIndexerTest, NestedKeysAndExpandedDotsGiveOnePath) {
  const OwnedValue nested = obj({{"a", obj({{"b", OwnedValue::u64(1)}})}});
  const OwnedValue dotted = obj({{"a.b", OwnedValue::u64(1)}});
  ASSERT_TRUE(index(nested).ok());
  ASSERT_TRUE(index(dotted, /*expand_dots=*/true).ok());
  const Bytes expected = key(0, 'i', be64(1 ^ (uint64_t{1} << 63)));
  ASSERT_EQ(writer_.hits.size(), 2u);
  EXPECT_EQ(writer_.hits[0].key, expected);
  EXPECT_EQ(writer_.hits[1].key, expected);
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and b is one.
  EXPECT_EQ(paths(), std::vector<std::string>{"a\x01" "b"});

  // Without expand-dots the dot stays inside one segment.
  ASSERT_TRUE(index(dotted).ok());
  // Unsplit, "a.b" differs in bytes from a, 0x01, b and so gets the next id, 1. In the sorted list
  // it comes second because 0x01 is less than the dot.
  EXPECT_EQ(writer_.hits.back().key, key(1, 'i', be64(1 ^ (uint64_t{1} << 63))));
  EXPECT_EQ(paths(), (std::vector<std::string>{"a\x01" "b", "a.b"}));
}

// Each path has its own base. Under t, "x y" takes 0 and 1 and moves the base to 3, z takes 3 and
// moves it to 5, and q from the second value lands on 5. The string under u starts at 0, untouched
// by t.
TEST_F(JsonIndexerTest, StringPositionsContinuePerPathWithinDocument) {
  const OwnedValue v = obj({
      {"t", arr({OwnedValue::str("x y"), OwnedValue::str("z")})},
      {"u", OwnedValue::str("w")},
  });
  const OwnedValue second_value = obj({{"t", OwnedValue::str("q")}});
  ASSERT_TRUE(index(7, {&v, &second_value}).ok());
  // A new document restarts the positions but not the path ids, so t keeps id 0 in the expected
  // key.
  ASSERT_TRUE(index(8, {&second_value}).ok());
  using Hit = RecordingWriter::Hit;
  EXPECT_EQ(writer_.hits, (std::vector<Hit>{
                              {7, 0, key(0, 's', text("x"))},
                              {7, 1, key(0, 's', text("y"))},
                              {7, 3, key(0, 's', text("z"))},
                              {7, 0, key(1, 's', text("w"))},
                              // Another value of the field continues the path.
                              {7, 5, key(0, 's', text("q"))},
                              // Another document starts again.
                              {8, 0, key(0, 's', text("q"))},
                          }));
}

TEST_F(JsonIndexerTest, SkipsNullsEmptiesAndKeysWithZeroByte) {
  // The key with the zero byte is given its length, 7, because a string built from the bare
  // literal would end at "bad" and the case would test nothing.
  const OwnedValue v = obj({
      {"n", OwnedValue()},
      {"e", obj({})},
      {"ea", arr({})},
      {std::string("bad\0key", 7), obj({{"deep", OwnedValue::u64(1)}})},
      {"ok", OwnedValue::boolean(true)},
      {"blank", OwnedValue::str("  ")},
  });
  ASSERT_TRUE(index(v).ok());
  ASSERT_EQ(writer_.hits.size(), 1u);
  // Id 0 for ok shows that the null, the empty containers and the member below the bad key
  // allocated no id, although they stand before it.
  EXPECT_EQ(writer_.hits[0].key, key(0, 'o', be64(1)));
  // A string without tokens still names its path.
  EXPECT_EQ(paths(), (std::vector<std::string>{"blank", "ok"}));
}

// Each refused leaf sits in an array below two object keys, behind numbers that index normally, so
// the error has to travel up through several containers before the call returns.
TEST_F(JsonIndexerTest, UnsupportedLeafRejectsTheValue) {
  struct Case {
    OwnedValue leaf;
    const char* text;
  };
  const Case cases[] = {
      {OwnedValue::facet(schema::Facet::from_encoded(std::string("a\0b", 3))),
       "Facet support in dynamic fields is not yet implemented"},
      {OwnedValue::bytes({1, 2}), "Bytes support in dynamic fields is not yet implemented"},
      {OwnedValue::ip_addr(schema::Ipv6Addr{}), "IP address support in dynamic fields is not yet implemented"},
      {OwnedValue::pre_tok_str(tokenizer_api::PreTokenizedString{}),
       "Pre-tokenized string support in dynamic fields is not yet implemented"},
  };
  for (const Case& c : cases) {
    // Inside an array inside an object, after a leaf that was indexed.
    const OwnedValue v = obj({{"a", OwnedValue::u64(1)}, {"b", obj({{"c", arr({OwnedValue::u64(2), c.leaf})}})}});
    path_.clear();
    // Called directly because the fixture's helper returns on an error before it looks at the
    // path.
    auto result = index_json_value(0, v, analyzer_, term_, path_, {writer_, ctx_, paths_, positions_});
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().kind(), FulmexError::Kind::kInvalidArgument);
    EXPECT_EQ(result.error().text(), c.text);
    // The walk is below b and c when it fails, so an empty path here proves that the segments are
    // taken off on the error route too.
    EXPECT_EQ(path_.as_str(), "") << c.text;
  }
}

// Nested arrays around one number, built straight into a compact document so
// that neither building nor freeing the value recurses.
struct DeepValue {
  document::CompactDoc doc;
  document::ValueAddr root;
  // Each round writes the address of the value so far as the body of a one-element array and makes
  // that array the new root. Depth 0 is the bare number and depth 2 is [[1]].
  explicit DeepValue(size_t depth) {
    root = doc.add_value_leaf(document::ReferenceValueLeaf::u64(1));
    for (size_t i = 0; i < depth; ++i) {
      std::vector<uint8_t> body;
      root.serialize_into(body);
      root = document::ValueAddr{document::CompactDocTypeCode::kArray, doc.write_bytes_into(body)};
    }
  }
  document::CompactDocValue value() const { return {doc, root}; }
};

// The limit is inclusive: 1000 arrays around the number still index it, and 1001 fail. The failing
// cases record no hit because the only leaf lies at the bottom, beyond the limit. The depth of
// 100000 checks that the walk stops at the limit instead of using up the stack.
TEST_F(JsonIndexerTest, DeepNestingIsRefusedNotOverflowed) {
  struct Case {
    size_t depth;
    bool ok;
  };
  for (const Case& c : {Case{kMaxJsonNestingDepth, true}, Case{kMaxJsonNestingDepth + 1, false},
                        Case{100000, false}}) {
    writer_.hits.clear();
    DeepValue deep(c.depth);
    auto result = index_json_value(0, deep.value(), analyzer_, term_, path_, {writer_, ctx_, paths_, positions_});
    EXPECT_EQ(result.ok(), c.ok) << c.depth;
    EXPECT_EQ(writer_.hits.size(), c.ok ? 1u : 0u) << c.depth;
    if (!c.ok) {
      EXPECT_EQ(result.error().to_string(),
                "An invalid argument was passed: 'JSON value nested deeper than 1000 levels'");
    }
  }
}

TEST(PathToUnorderedIdTest, IdsByFirstAppearanceOrderByBytes) {
  PathToUnorderedId ids;
  EXPECT_EQ(ids.get_or_allocate_unordered_id("b"), 0u);
  EXPECT_EQ(ids.get_or_allocate_unordered_id("a"), 1u);
  EXPECT_EQ(ids.get_or_allocate_unordered_id("b"), 0u);
  // Here b has id 0 and rank 1, and a has id 1 and rank 0.
  EXPECT_EQ(ids.unordered_id_to_ordered_id(), (std::vector<uint32_t>{1, 0}));
  // Prefixes first; bytes compare unsigned, so 0x80 sorts after ASCII.
  EXPECT_EQ(ids.insert_new_path("\x80"), 2u);
  EXPECT_EQ(ids.insert_new_path("a\x01" "b"), 3u);
  EXPECT_EQ(ids.get("a\x01" "b"), 3u);
  EXPECT_EQ(ids.get("c"), std::nullopt);
  // The byte order is a (id 1), a 0x01 b (id 3), b (id 0), 0x80 (id 2). Read by id, the ranks are
  // 2, 0, 3, 1; later inserts shift ranks but not ids.
  EXPECT_EQ(ids.unordered_id_to_ordered_id(), (std::vector<uint32_t>{2, 0, 3, 1}));
  EXPECT_EQ(ids.ordered_id_to_path(), (std::vector<std::string>{"a", "a\x01" "b", "b", "\x80"}));
}

}  // namespace
}  // namespace fulmex::core::json_utils
