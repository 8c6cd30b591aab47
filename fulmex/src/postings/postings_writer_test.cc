// The in-memory postings writers: recorder byte lists, index_text's
// positions and token rules, and what serialize writes.
#include "fulmex/src/postings/postings_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fulmex/src/postings/test_support.h"

namespace fulmex::postings {
namespace {

using O = IndexRecordOption;
using Bytes = std::vector<uint8_t>;
using schema::Field;
using schema::Term;
using schema::Type;

// A token stream over given (text, position) pairs.
class ListTokens final : public tokenizer_api::TokenStream {
 public:
  explicit ListTokens(std::vector<std::pair<std::string, uint64_t>> tokens) : tokens_(std::move(tokens)) {}
  bool advance() override {
    if (next_ == tokens_.size()) return false;
    token_.text = tokens_[next_].first;
    token_.position = tokens_[next_].second;
    token_.position_length = 1;
    ++next_;
    set_current(&token_);
    return true;
  }

 private:
  std::vector<std::pair<std::string, uint64_t>> tokens_;
  size_t next_ = 0;
  tokenizer_api::Token token_;
};

// The same tokens, but handed over as the tokenizers' fast streams do:
// written straight into the caller's buffer, with the buffer grown to the
// exact size and `Token::text` left holding something else.
class DirectListTokens final : public tokenizer_api::TokenStream {
 public:
  explicit DirectListTokens(std::vector<std::pair<std::string, uint64_t>> tokens) : tokens_(std::move(tokens)) {}
  bool advance() override {
    ADD_FAILURE() << "index_text should take the text through advance_into";
    return false;
  }
  size_t advance_into(std::vector<uint8_t>& out, size_t at, size_t max_len) override {
    if (next_ == tokens_.size()) return kNoToken;
    const std::string& text = tokens_[next_].first;
    token_.text = "not the text";
    token_.position = tokens_[next_].second;
    token_.position_length = 1;
    ++next_;
    set_current(&token_);
    if (text.size() > max_len) return text.size();
    if (out.size() < at + text.size()) out.resize(at + text.size());
    std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return text.size();
  }

 private:
  std::vector<std::pair<std::string, uint64_t>> tokens_;
  size_t next_ = 0;
  tokenizer_api::Token token_;
};

Term text_term(std::string_view text) { return Term::from_field_text(Field(1), text); }

template <typename R>
Bytes list_of(const IndexingContext& ctx, const Term& term) {
  auto rec = ctx.term_table.get<R>(term.serialized_term());
  EXPECT_TRUE(rec.has_value());
  Bytes out;
  if (rec) rec->list.read_to_end(ctx.postings_arena, out);
  return out;
}

// Every term table entry in slot order: its key, and its recorder's list
// head, tail and room left (the bytes before any padding).
std::vector<std::pair<Bytes, Bytes>> table_entries(const IndexingContext& ctx) {
  std::vector<std::pair<Bytes, Bytes>> out;
  ctx.term_table.for_each([&](const stacker::ArenaHashMap::Entry& e) {
    const auto value = ctx.term_table.arena().slice(e.value_addr, 10);
    out.emplace_back(Bytes(e.key.begin(), e.key.end()), Bytes(value.begin(), value.end()));
  });
  return out;
}

// The term table's entries of one field as the segment writer sorts them;
// `json` keys carry a 4-byte path id after the header.
std::vector<TermEntry> sorted_entries(const IndexingContext& ctx, bool json) {
  std::vector<TermEntry> r;
  ctx.term_table.for_each([&](const stacker::ArenaHashMap::Entry& e) {
    TermEntry t;
    t.recorder_addr = e.value_addr;
    if (json) {
      t.path_id = uint32_t{e.key[5]} << 24 | uint32_t{e.key[6]} << 16 | uint32_t{e.key[7]} << 8 | e.key[8];
      t.bytes = e.key.subspan(9);
    } else {
      t.bytes = e.key.subspan(5);
    }
    r.push_back(t);
  });
  std::sort(r.begin(), r.end(), [](const TermEntry& a, const TermEntry& b) {
    if (a.path_id != b.path_id) return a.path_id < b.path_id;
    return std::lexicographical_compare(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
  });
  return r;
}

struct Serialized {
  Bytes postings;  // without the header
  Bytes positions;
  testing::RecordingDictionary dict;
};

void serialize_field(PostingsWriter& w, O option, const IndexingContext& ctx, bool json,
                     const std::vector<std::string>& paths, Serialized& out) {
  common::VecWriter postings, positions;
  auto fs = FieldSerializer::create(option, w.total_num_tokens(), nullptr, postings, &positions, out.dict);
  ASSERT_TRUE(fs.ok());
  ASSERT_TRUE(w.serialize(sorted_entries(ctx, json), paths, ctx, *fs).ok());
  ASSERT_TRUE(fs->close().ok());
  out.postings.assign(postings.bytes().begin() + 8, postings.bytes().end());
  out.positions = positions.bytes();
}

TEST(PostingsWriter, RecorderListsAndSerializedTermForTheExample) {
  // Three occurrences in doc 4 at 2, 5, 7 and one in doc 9 at 0.
  struct Case {
    const char* name;
    O option;
    Bytes list;
    Bytes postings;
    Bytes positions;
  };
  const std::vector<Case> cases = {
      {"doc", O::kBasic, {0x84, 0x85}, {0x84, 0x85}, {}},
      {"tf", O::kWithFreqs, {0x84, 0x83, 0x85}, {0x84, 0x85, 0x83, 0x81}, {}},
      {"tf and positions", O::kWithFreqsAndPositions, {0x84, 0x83, 0x86, 0x88, 0x80, 0x85, 0x81},
       {0x84, 0x85, 0x83, 0x81},
       // (4, 3, [2, 3, 2]) and (9, 1, [0]): no full block, five tail VInts.
       {0x80, 0x82, 0x83, 0x82, 0x80}},
  };
  for (const Case& c : cases) {
    IndexingContext ctx(16);
    auto w = make_specialized_postings_writer(recorder_kind_for(c.option));
    const Term term = text_term("x");
    for (uint32_t pos : {2u, 5u, 7u}) ASSERT_TRUE(w->subscribe(4, pos, term, ctx).ok());
    ASSERT_TRUE(w->subscribe(9, 0, term, ctx).ok());
    EXPECT_EQ(w->total_num_tokens(), 4u) << c.name;
    Bytes list;
    switch (c.option) {
      case O::kBasic:
        list = list_of<DocRecorder>(ctx, term);
        break;
      case O::kWithFreqs:
        list = list_of<TfRecorder>(ctx, term);
        EXPECT_EQ(ctx.term_table.get<TfRecorder>(term.serialized_term())->current_tf, 1u);
        break;
      case O::kWithFreqsAndPositions:
        list = list_of<TfAndPositionRecorder>(ctx, term);
        break;
    }
    EXPECT_EQ(list, c.list) << c.name;
    Serialized s;
    serialize_field(*w, c.option, ctx, false, {}, s);
    EXPECT_EQ(s.postings, c.postings) << c.name;
    EXPECT_EQ(s.positions, c.positions) << c.name;
    EXPECT_EQ(s.dict.keys, (std::vector<std::string>{"x"})) << c.name;
  }
}

// serialize hands positions to the encoder one by one as it decodes them;
// the bytes must be those of handing each document's deltas over in a span,
// around the block boundaries of docs (128 per block) and of positions
// (blocks that fill across documents).
TEST(PostingsWriter, SerializedPositionsEqualThoseWrittenDocByDoc) {
  struct Shape {
    const char* key;
    uint32_t docs;
    uint32_t (*positions_of)(uint32_t doc);  // at least 1
  };
  const std::vector<Shape> shapes = {
      {"a", 1, [](uint32_t) { return 1u; }},
      {"b", 127, [](uint32_t d) { return 1 + d % 3; }},
      {"c", 128, [](uint32_t) { return 1u; }},
      {"d", 129, [](uint32_t d) { return d == 5 ? 300u : 2u; }},
      {"e", 2, [](uint32_t d) { return d == 0 ? 127u : 129u; }},
      {"f", 3, [](uint32_t) { return 128u; }},
      {"g", 300, [](uint32_t d) { return 1 + (d * 7) % 11; }},
  };
  IndexingContext ctx(16);
  auto w = make_specialized_postings_writer(RecorderKind::kTfAndPosition);
  std::vector<testing::TermContents> expected;
  for (const Shape& sh : shapes) {
    testing::TermContents t{sh.key, true, {}};
    for (uint32_t i = 0; i < sh.docs; ++i) {
      const uint32_t doc = i * 3 + (i % 2);  // uneven gaps
      const uint32_t n = sh.positions_of(i);
      testing::Doc d{doc, n, {}};
      uint32_t prev = 0;
      for (uint32_t k = 0; k < n; ++k) {
        const uint32_t pos = k * k + 2 * k;  // growing gaps, some past one VInt byte
        ASSERT_TRUE(w->subscribe(doc, pos, text_term(sh.key), ctx).ok());
        d.deltas.push_back(pos - prev);
        prev = pos;
      }
      t.docs.push_back(std::move(d));
    }
    expected.push_back(std::move(t));
  }
  Serialized got;
  serialize_field(*w, O::kWithFreqsAndPositions, ctx, false, {}, got);
  testing::WrittenField want;
  testing::write_field(O::kWithFreqsAndPositions, w->total_num_tokens(), nullptr, expected, want);
  EXPECT_EQ(got.postings, Bytes(want.postings.begin() + 8, want.postings.end()));
  EXPECT_EQ(got.positions, want.positions);
  EXPECT_EQ(got.dict.keys, want.dict.keys);
  ASSERT_EQ(got.dict.infos.size(), want.dict.infos.size());
  for (size_t i = 0; i < got.dict.infos.size(); ++i) {
    EXPECT_EQ(got.dict.infos[i].doc_freq, want.dict.infos[i].doc_freq) << i;
    EXPECT_EQ(got.dict.infos[i].postings_range, want.dict.infos[i].postings_range) << i;
    EXPECT_EQ(got.dict.infos[i].positions_range, want.dict.infos[i].positions_range) << i;
  }
}

TEST(PostingsWriter, IndexTextPositionsAndTokenLimit) {
  IndexingContext ctx(16);
  auto w = make_specialized_postings_writer(RecorderKind::kTfAndPosition);
  const Term prefix = text_term("");
  PositionState state;
  const std::string longest(MAX_TOKEN_LEN, 'l');
  const std::string too_long(MAX_TOKEN_LEN + 1, 'm');
  ListTokens first({{"a", 0}, {too_long, 1}, {longest, 2}});
  ASSERT_TRUE(w->index_text(0, first, prefix, ctx, state).ok());
  EXPECT_EQ(state.token_count, 2u);  // the dropped token does not count
  EXPECT_EQ(state.position_base, 4u);  // one free position after the value
  ListTokens none({});
  ASSERT_TRUE(w->index_text(0, none, prefix, ctx, state).ok());
  EXPECT_EQ(state.position_base, 5u);
  ListTokens second({{"a", 0}});
  ASSERT_TRUE(w->index_text(0, second, prefix, ctx, state).ok());
  EXPECT_EQ(state.token_count, 3u);
  EXPECT_TRUE(prefix.value_bytes().empty());  // the buffer is left as it was
  // "a" at 0 and 5 (positions + 1: 1 and 6), the longest token at 2.
  EXPECT_EQ(list_of<TfAndPositionRecorder>(ctx, text_term("a")), (Bytes{0x80, 0x81, 0x86}));
  EXPECT_EQ(list_of<TfAndPositionRecorder>(ctx, text_term(longest)), (Bytes{0x80, 0x83}));
  EXPECT_FALSE(ctx.term_table.get<TfAndPositionRecorder>(text_term(too_long).serialized_term()));
  EXPECT_EQ(w->total_num_tokens(), 3u);
}

// index_text hashes tokens ahead of inserting them; the table must still
// come out exactly as inserting each token in turn makes it: same entries in
// the same slots, same lists, same token count. For a text of a few hundred
// tokens, and for texts long enough that index_text drops the tokens it has
// inserted from its buffers several times on the way (every 4,096 tokens),
// with dropped tokens in the middle and right at such a point, handed over
// in `Token::text` and written straight into the buffer.
TEST(PostingsWriter, IndexTextOfALongTextEqualsSubscribingTokenByToken) {
  const std::string too_long(MAX_TOKEN_LEN + 1, 'z');
  struct Case {
    uint64_t tokens;
    std::vector<uint64_t> dropped;
  };
  for (const Case& c : {Case{300, {150}}, Case{20'000, {4'095, 4'096, 4'104, 12'000}}}) {
    SCOPED_TRACE(c.tokens);
    std::vector<std::pair<std::string, uint64_t>> tokens;
    for (uint64_t i = 0; i < c.tokens; ++i) {
      // Repeats close together and far apart, keys of several lengths.
      const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), i) != c.dropped.end();
      tokens.emplace_back(dropped ? too_long : "t" + std::to_string((i * 7) % (37 + i % 1'000)), i);
    }
    const auto kept = static_cast<uint32_t>(c.tokens - c.dropped.size());
    const Term prefix = text_term("");
    for (RecorderKind kind : {RecorderKind::kDoc, RecorderKind::kTf, RecorderKind::kTfAndPosition}) {
      IndexingContext piped(4), direct(4), single(4);  // small tables: several resizes on the way
      auto a = make_specialized_postings_writer(kind);
      auto b = make_specialized_postings_writer(kind);
      auto d = make_specialized_postings_writer(kind);
      for (uint32_t doc : {3u, 8u}) {
        PositionState state, direct_state;
        ListTokens stream(tokens);
        ASSERT_TRUE(a->index_text(doc, stream, prefix, piped, state).ok());
        EXPECT_EQ(state.token_count, kept);
        DirectListTokens direct_stream(tokens);
        ASSERT_TRUE(d->index_text(doc, direct_stream, prefix, direct, direct_state).ok());
        EXPECT_EQ(direct_state.position_base, state.position_base);
        for (const auto& [text, pos] : tokens) {
          if (text.size() > MAX_TOKEN_LEN) continue;
          ASSERT_TRUE(b->subscribe(doc, static_cast<uint32_t>(pos), text_term(text), single).ok());
        }
      }
      EXPECT_EQ(a->total_num_tokens(), b->total_num_tokens());
      EXPECT_EQ(d->total_num_tokens(), b->total_num_tokens());
      const auto in_piped = table_entries(piped), in_direct = table_entries(direct),
                 in_single = table_entries(single);
      EXPECT_EQ(in_piped, in_single);
      EXPECT_EQ(in_direct, in_single);
      EXPECT_EQ(piped.term_table.capacity(), single.term_table.capacity());
      EXPECT_EQ(piped.postings_arena.mem_usage(), single.postings_arena.mem_usage());
      EXPECT_EQ(direct.postings_arena.mem_usage(), single.postings_arena.mem_usage());
    }
  }
}

// A stream that writes its texts into the key buffer itself must index
// exactly as one that hands them over in `Token::text`: texts of growing
// length (the buffer grows under the stream), a dropped token, an empty one.
TEST(PostingsWriter, IndexTextTakesTokensWrittenIntoItsBufferTheSameWay) {
  for (RecorderKind kind : {RecorderKind::kDoc, RecorderKind::kTf, RecorderKind::kTfAndPosition}) {
    IndexingContext direct_ctx(4), copied_ctx(4);
    auto direct = make_specialized_postings_writer(kind);
    auto copied = make_specialized_postings_writer(kind);
    PositionState direct_state, copied_state;
    for (uint32_t doc = 0; doc < 6; ++doc) {
      std::vector<std::pair<std::string, uint64_t>> tokens;
      for (uint64_t i = 0; i < 40 * doc; ++i) {
        tokens.emplace_back(std::string(1 + (i * 13 + doc) % (20 * (doc + 1)), static_cast<char>('a' + i % 5)), i);
      }
      if (doc == 2) tokens.emplace_back(std::string(MAX_TOKEN_LEN + 1, 'q'), 80);
      if (doc == 3) tokens.emplace_back("", 120);
      const Term prefix = text_term(doc % 2 ? "" : "p");
      DirectListTokens d(tokens);
      ListTokens c(tokens);
      ASSERT_TRUE(direct->index_text(doc, d, prefix, direct_ctx, direct_state).ok());
      ASSERT_TRUE(copied->index_text(doc, c, prefix, copied_ctx, copied_state).ok());
      ASSERT_EQ(direct_state.position_base, copied_state.position_base) << doc;
      ASSERT_EQ(direct_state.token_count, copied_state.token_count) << doc;
    }
    EXPECT_EQ(direct->total_num_tokens(), copied->total_num_tokens());
    const auto in_direct = table_entries(direct_ctx), in_copied = table_entries(copied_ctx);
    EXPECT_EQ(in_direct, in_copied);
    EXPECT_GT(in_direct.size(), 50u);
    EXPECT_EQ(direct_ctx.postings_arena.mem_usage(), copied_ctx.postings_arena.mem_usage());
  }
}

TEST(PostingsWriter, PositionThatWouldReadAsTheEndMarkerIsRefused) {
  const Term term = text_term("x");
  {
    IndexingContext ctx(16);
    auto w = make_specialized_postings_writer(RecorderKind::kTfAndPosition);
    auto st = w->subscribe(1, 0xFFFFFFFFu, term, ctx);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), FulmexError::Kind::kInvalidArgument);
    EXPECT_EQ(ctx.term_table.len(), 0u);
    EXPECT_EQ(w->total_num_tokens(), 0u);
    PositionState state{0, 0xFFFFFFF0u};
    ListTokens tokens({{"a", 1}, {"b", 0x0F}, {"c", 0x10}});
    EXPECT_FALSE(w->index_text(2, tokens, text_term(""), ctx, state).ok());
    EXPECT_TRUE(ctx.term_table.get<TfAndPositionRecorder>(text_term("a").serialized_term()));
    EXPECT_FALSE(ctx.term_table.get<TfAndPositionRecorder>(text_term("b").serialized_term()));
  }
  {
    // Where positions are not stored, any position is fine.
    IndexingContext ctx(16);
    auto w = make_specialized_postings_writer(RecorderKind::kTf);
    EXPECT_TRUE(w->subscribe(1, 0xFFFFFFFFu, term, ctx).ok());
  }
}

Term json_term(uint32_t path_id) {
  const uint8_t id[4] = {uint8_t(path_id >> 24), uint8_t(path_id >> 16), uint8_t(path_id >> 8), uint8_t(path_id)};
  return Term::with_bytes_and_field_and_payload(Type::kJson, Field(2), id);
}

TEST(PostingsWriter, JsonFieldKeepsTextAndOtherValuesApart) {
  IndexingContext ctx(16);
  auto w = make_json_postings_writer(RecorderKind::kTfAndPosition);
  // Path 0 is "a", path 1 is "a\x01b"; a number under "a" and text under both.
  Term number = json_term(0);
  const uint8_t value[9] = {'u', 0, 0, 0, 0, 0, 0, 0, 7};
  number.append_bytes(value);
  ASSERT_TRUE(w->subscribe(3, 0, number, ctx).ok());
  for (uint32_t path : {1u, 0u}) {
    Term text = json_term(path);
    const uint8_t s = 's';
    text.append_bytes({&s, 1});
    PositionState state;
    ListTokens tokens({{"hi", 0}, {"hi", 1}});
    ASSERT_TRUE(w->index_text(3, tokens, text, ctx, state).ok());
  }
  EXPECT_EQ(w->total_num_tokens(), 5u);
  Serialized s;
  serialize_field(*w, O::kWithFreqsAndPositions, ctx, true, {"a", "a\x01" "b"}, s);
  using namespace std::string_literals;
  EXPECT_EQ(s.dict.keys, (std::vector<std::string>{"a\0shi"s, "a\0u\0\0\0\0\0\0\0\x07"s, "a\x01" "b\0shi"s}));
  ASSERT_EQ(s.dict.infos.size(), 3u);
  // Text: doc 3 with tf 2; the number: doc 3 alone, no frequency, positions 0x80.
  EXPECT_EQ(s.postings, (Bytes{0x83, 0x82, 0x83, 0x83, 0x82}));
  EXPECT_EQ(s.dict.infos[1].postings_range, (ownedbytes::ByteRange{2, 3}));
  EXPECT_EQ(s.dict.infos[1].positions_range, (ownedbytes::ByteRange{3, 4}));
  // Positions: "hi" at 0 and 1 (deltas 0, 1) per path, the number 0x80.
  EXPECT_EQ(s.positions, (Bytes{0x80, 0x80, 0x81, 0x80, 0x80, 0x80, 0x81}));
}

}  // namespace
}  // namespace fulmex::postings
