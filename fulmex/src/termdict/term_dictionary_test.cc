/*
 * Exercises the dictionary end to end: terms go through the builder into a byte vector, that
 * vector is opened as a section, and lookups, streams and merges are compared with the input. The
 * helpers build and open carry most tests; the failure tests instead damage finished bytes or
 * assemble a section by hand, because the builder numbers terms itself and cannot give a wrong
 * ordinal. Input terms must be strictly increasing, and their postings and positions ranges must
 * follow one another without gaps, since the store keeps just the starts and one final end per
 * block.
 */
#include "fulmex/src/termdict/term_dictionary.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "fulmex/src/termdict/term_streamer.h"

namespace fulmex::termdict {
namespace {

// The span borrows the characters of `s`, so the string behind it must live as long as the span is
// in use; a literal or a stored term does.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using Terms = std::vector<std::pair<std::string, TermInfo>>;

// Runs the whole write protocol. The writer is declared before the builder because the builder
// borrows it, and the bytes are taken after finish(), which writes the store and the closing
// words.
std::vector<uint8_t> build(const Terms& terms) {
  common::VecWriter w;
  auto b = TermDictionaryBuilder::create(w);
  EXPECT_TRUE(b.ok());
  for (const auto& [k, v] : terms) {
    EXPECT_TRUE(b->insert_key(bytes_of(k)).ok());
    EXPECT_TRUE(b->insert_value(v).ok());
  }
  EXPECT_TRUE(b->finish().ok());
  return std::move(w).take();
}

// For sections that should open. EXPECT_TRUE does not leave the function, so the result is
// dereferenced in either case; tests of failing sections call TermDictionary::open directly.
TermDictionary open(std::vector<uint8_t> bytes) {
  auto d = TermDictionary::open(ownedbytes::FileSlice::from(std::move(bytes)));
  EXPECT_TRUE(d.ok()) << d.error().to_string();
  return *std::move(d);
}

// Each range starts where the previous one ends (postings 100, 130, 140, 200; positions 0, 10, 12,
// 40), as the store requires. The gap before 100 is fine: offsets are taken from the first term's
// start.
Terms three_terms() {
  return {{"abc", {2, {100, 130}, {0, 10}}}, {"abd", {1, {130, 140}, {10, 12}}}, {"b", {5, {140, 200}, {12, 40}}}};
}

// Pins the layout without terms: 35 transducer bytes, then a 16-byte store (meta length 0, term
// count 0), its length 16 as eight bytes, the store version and the dictionary type as four bytes
// each. That gives 35 + 16 + 8 + 4 + 4 = 67.
TEST(TermDictionaryTest, SectionWithoutTerms) {
  const auto bytes = build({});
  ASSERT_EQ(bytes.size(), 67u);
  const std::vector<uint8_t> tail = {0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 16, 0,
                                     0, 0, 0, 0, 0, 0, 1, 0,  0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 35, bytes.end()), tail);
  // An opened section without terms and empty() must behave alike: ordinal 0 is already out of
  // range, and the stream ends at once without an error.
  for (const TermDictionary& d : {open(bytes), TermDictionary::empty(), TermDictionary::empty()}) {
    EXPECT_EQ(d.num_terms(), 0u);
    EXPECT_EQ(d.get(bytes_of("")), std::nullopt);
    EXPECT_EQ(d.term_info_from_ord(0), std::nullopt);
    TermStreamer s = d.stream();
    EXPECT_FALSE(s.advance());
    EXPECT_FALSE(s.error());
  }
}

TEST(TermDictionaryTest, LookupsAndStream) {
  const Terms terms = three_terms();
  const TermDictionary d = open(build(terms));
  ASSERT_EQ(d.num_terms(), 3u);
  for (size_t i = 0; i < terms.size(); ++i) {
    EXPECT_EQ(d.get(bytes_of(terms[i].first)), terms[i].second);
    EXPECT_EQ(d.term_ord(bytes_of(terms[i].first)), i);
    EXPECT_EQ(d.term_info_from_ord(i), terms[i].second);
  }
  // "ab" is a prefix of two terms but no term itself, so reaching it inside the transducer must
  // not count as a match. Ordinal 3 equals num_terms() and is the first one refused.
  EXPECT_EQ(d.get(bytes_of("ab")), std::nullopt);
  EXPECT_EQ(d.term_info_from_ord(3), std::nullopt);
  TermStreamer s = d.stream();
  for (size_t i = 0; i < terms.size(); ++i) {
    ASSERT_TRUE(s.advance());
    EXPECT_EQ(std::string(s.key().begin(), s.key().end()), terms[i].first);
    EXPECT_EQ(s.term_ord(), i);
    EXPECT_EQ(s.value(), terms[i].second);
  }
  EXPECT_FALSE(s.advance());
  // The lower bound is inclusive, so "abd" itself comes first. Its ordinal stays 1: a range stream
  // reports ranks in the whole dictionary, not positions within the range.
  TermStreamer from_abd = d.range().lower(fst::raw::Bound::included(bytes_of("abd"))).into_stream();
  ASSERT_TRUE(from_abd.advance());
  EXPECT_EQ(from_abd.term_ord(), 1u);
}

TEST(TermDictionaryTest, KeyOrderErrorsCarryTheTransducerMessage) {
  common::VecWriter w;
  auto b = TermDictionaryBuilder::create(w);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->insert_key(bytes_of("b")).ok());
  auto dup = b->insert_key(bytes_of("b"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), common::IoError::Kind::kOther);
  EXPECT_EQ(dup.error().to_string(), "Error inserting duplicate key: b.");
  // The message still names "b" as the previous key, so the refused duplicate has not disturbed
  // the builder's idea of the last term.
  auto back = b->insert_key(bytes_of("a"));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().to_string(),
            "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\n"
            "inserted in lexicographic order.");
}

TEST(TermDictionaryTest, OpenErrors) {
  const auto good = build(three_terms());
  // Overwrites a little-endian word counted from the end of the section: 4 reaches the dictionary
  // type, 8 the store version. It edits a copy, so `good` serves every case.
  auto with_u32_from_end = [&](size_t from_end, uint32_t v) {
    auto b = good;
    for (int i = 0; i < 4; ++i) b[b.size() - from_end + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  // The store length is the eight bytes before the two closing words, hence 16 from the end. With
  // S bytes in all, a length of S - 16 - 20 makes the store claim everything but the first 20
  // bytes, which are left as the transducer.
  auto with_store_len = [&](uint64_t v) {
    auto b = good;
    for (int i = 0; i < 8; ++i) b[b.size() - 16 + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  // A store length that leaves 20 bytes of transducer.
  std::vector<uint8_t> short_fst = with_store_len(good.size() - 16 - 20);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    common::IoError::Kind kind;
    std::string message;  // whole text, or a prefix when ending in "..."
  };
  const Case cases[] = {
      {"SSTable type", with_u32_from_end(4, 2), common::IoError::Kind::kOther,
       "Unsupported dictionary type, compiled fulmex with Fst, but got SSTable"},
      {"type 3", with_u32_from_end(4, 3), common::IoError::Kind::kOther, "Unsupported dictionary type, found 3"},
      {"store version 2", with_u32_from_end(8, 2), common::IoError::Kind::kOther,
       "Unsupported fst version, expected 1, found 2"},
      {"3 bytes", {1, 0, 0}, common::IoError::Kind::kUnexpectedEof, "failed to fill whole buffer"},
      {"type word only", {1, 0, 0, 0}, common::IoError::Kind::kUnexpectedEof, "failed to fill whole buffer"},
      {"store longer than the section", with_store_len(good.size()), common::IoError::Kind::kInvalidData, "..."},
      {"transducer of 20 bytes", short_fst, common::IoError::Kind::kInvalidData,
       "Fst data is corrupted: Fst(Error opening FST: An unknown error occurred. This usually means you're trying\n"
       "to read data that isn't actually an encoded FST.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = TermDictionary::open(ownedbytes::FileSlice::from(c.bytes));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind(), c.kind);
    // A message of exactly "..." limits the case to the error kind; any other text must match in
    // full.
    if (c.message != "...") {
      EXPECT_EQ(d.error().to_string(), c.message);
    }
  }
}

TEST(TermMergerTest, PairsComeInSegmentOrder) {
  const TermInfo ti{1, {0, 1}, {0, 0}};
  // Gives an info whose one-byte postings range starts where that of `t` ends, so {0, 1} is
  // followed by {1, 2} and the two can be neighbours in one dictionary.
  auto next = [](TermInfo t) { return TermInfo{1, {t.postings_range.end, t.postings_range.end + 1}, {0, 0}}; };
  const TermDictionary seg0 = open(build({{"a", ti}, {"t", next(ti)}}));
  const TermDictionary seg1 = open(build({{"b", ti}}));
  const TermDictionary seg2 = open(build({{"t", ti}}));
  std::vector<TermStreamer> streamers;
  streamers.push_back(seg0.stream());
  streamers.push_back(seg1.stream());
  streamers.push_back(seg2.stream());
  TermMerger m(std::move(streamers));
  using Pairs = std::vector<std::pair<size_t, TermOrdinal>>;
  std::vector<std::pair<std::string, Pairs>> got;
  while (m.advance()) {
    got.push_back({std::string(m.key().begin(), m.key().end()),
                   Pairs(m.matching_segments().begin(), m.matching_segments().end())});
  }
  EXPECT_FALSE(m.error());
  // "t" is in segments 0 and 2 but has ordinal 1 in the first and 0 in the last. The pairs must
  // therefore carry each segment's own ordinal, in segment order, and leave segment 1 out.
  const std::vector<std::pair<std::string, Pairs>> expected = {
      {"a", {{0, 0}}}, {"b", {{1, 0}}}, {"t", {{0, 1}, {2, 0}}}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(m.dictionary(0).term_info_from_ord(1), next(ti));
}

// Random dictionaries across block boundaries: lookups, the stream and a
// merge agree with a map.
TEST(TermDictionaryTest, RandomDictionariesAgreeWithAMap) {
  std::mt19937_64 rng(11);
  std::vector<std::map<std::string, TermInfo>> segments(3);
  std::vector<TermDictionary> dicts;
  for (auto& seg : segments) {
    std::set<std::string> keys;
    // Between 100 and 1599 terms, so a segment can fill one to seven store blocks of 256. One to
    // eight letters out of six give about two million possible keys, so the loop soon finds enough
    // distinct ones.
    const size_t n = 100 + rng() % 1500;
    while (keys.size() < n) {
      std::string k;
      for (size_t len = 1 + rng() % 8; len > 0; --len) k.push_back(static_cast<char>('a' + rng() % 6));
      keys.insert(k);
    }
    uint64_t p = 0;
    for (const std::string& k : keys) {
      // A length of 0 is possible, which covers terms with empty postings ranges; `p` carries the
      // end over to keep the ranges contiguous.
      const uint64_t len = rng() % 300;
      seg[k] = TermInfo{static_cast<uint32_t>(rng() % 1000), {p, p + len}, {0, 0}};
      p += len;
    }
    dicts.push_back(open(build({seg.begin(), seg.end()})));
  }
  std::map<std::string, std::vector<std::pair<size_t, TermOrdinal>>> merged;
  for (size_t s = 0; s < segments.size(); ++s) {
    TermOrdinal ord = 0;
    TermStreamer st = dicts[s].stream();
    for (const auto& [k, v] : segments[s]) {
      ASSERT_EQ(dicts[s].get(bytes_of(k)), v);
      ASSERT_TRUE(st.advance());
      ASSERT_EQ(st.term_ord(), ord);
      ASSERT_EQ(st.value(), v);
      // Segments are visited in increasing order, so each term's pairs are already in the order
      // the merger must give.
      merged[k].push_back({s, ord++});
    }
    ASSERT_FALSE(st.advance());
  }
  std::vector<TermStreamer> streamers;
  for (const auto& d : dicts) streamers.push_back(d.stream());
  TermMerger m(std::move(streamers));
  auto it = merged.begin();
  while (m.advance()) {
    ASSERT_NE(it, merged.end());
    ASSERT_EQ(std::string(m.key().begin(), m.key().end()), it->first);
    // The form of std::equal with two end iterators also compares the lengths, so a missing or
    // surplus segment fails as well.
    ASSERT_TRUE(std::equal(m.matching_segments().begin(), m.matching_segments().end(), it->second.begin(),
                           it->second.end()));
    ++it;
  }
  // Terms the merger failed to give would leave the iterator short of the end.
  EXPECT_EQ(it, merged.end());
}

// An ordinal the transducer gives beyond the store's terms is a corrupt
// section: lookups answer nothing and streams stop with an error.
TEST(TermDictionaryTest, OrdinalsBeyondTheStoreAreCorruption) {
  common::VecWriter w;
  auto fst = fst::raw::Builder::new_type(w, 0);
  ASSERT_TRUE(fst.ok());
  ASSERT_TRUE(fst->insert(bytes_of("a"), 0).ok());
  // The store below gets two infos, so its valid ordinals are 0 and 1, and 7 points outside it.
  ASSERT_TRUE(fst->insert(bytes_of("b"), 7).ok());
  ASSERT_TRUE(fst->into_inner().ok());
  TermInfoStoreWriter store;
  ASSERT_TRUE(store.write_term_info({1, {0, 1}, {0, 0}}).ok());
  ASSERT_TRUE(store.write_term_info({1, {1, 2}, {0, 0}}).ok());
  common::VecWriter store_bytes;
  auto store_len = store.serialize(store_bytes);
  ASSERT_TRUE(store_len.ok());
  std::vector<uint8_t> section = std::move(w).take();
  section.insert(section.end(), store_bytes.bytes().begin(), store_bytes.bytes().end());
  // The rest follows the section layout: the store length in eight little-endian bytes, then store
  // version 1 and dictionary type 1.
  for (int i = 0; i < 8; ++i) section.push_back(static_cast<uint8_t>(*store_len >> (8 * i)));
  for (uint8_t b : {1, 0, 0, 0, 1, 0, 0, 0}) section.push_back(b);
  const TermDictionary d = open(section);
  EXPECT_TRUE(d.get(bytes_of("a")).has_value());
  EXPECT_EQ(d.get(bytes_of("b")), std::nullopt);
  TermStreamer s = d.stream();
  // "a" is still delivered. The second advance() returns false as at a normal end, so error() is
  // what tells a caller that the stream broke off.
  EXPECT_TRUE(s.advance());
  EXPECT_FALSE(s.advance());
  ASSERT_TRUE(s.error());
  EXPECT_EQ(s.error()->kind(), common::IoError::Kind::kInvalidData);
}

}  // namespace
}  // namespace fulmex::termdict
