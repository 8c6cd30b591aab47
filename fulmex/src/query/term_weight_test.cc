// Term query and weight over segments written by the real postings writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fulmex/src/query/term_query.h"
#include "fulmex/src/query/test_segment.h"

// Segment all_contents name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fulmex::query {
namespace {

using testing::body_term;
using testing::every;
using testing::SegmentContents;
using testing::TestSearcher;

// The kWithFreqs passed here does not survive: with scoring off, specialized_weight() builds the
// weight with kBasic.
TermWeight disabled_weight(const TestSearcher& s, const schema::Term& term) {
  auto w = TermQuery(term, schema::IndexRecordOption::kWithFreqs).specialized_weight(scoring_disabled(s.schema()));
  EXPECT_TRUE(w.ok());
  return std::move(w).value();
}

// The searcher serves as both schema source and statistics provider, so the scores depend on the
// segments a case sets up.
TermWeight enabled_weight(const TestSearcher& s, const schema::Term& term) {
  auto w = TermQuery(term, schema::IndexRecordOption::kWithFreqs).specialized_weight(scoring_enabled(s));
  EXPECT_TRUE(w.ok());
  return std::move(w).value();
}

// Records one size for each callback call and, when `ids` is given, the documents too. The ids are
// copied inside the callback because the span is valid only during the call.
std::vector<size_t> batch_sizes(const TermWeight& w, const SegmentSource& seg, std::vector<DocId>* ids = nullptr) {
  std::vector<size_t> sizes;
  auto r = w.for_each_no_score(seg, [&](std::span<const DocId> batch) {
    sizes.push_back(batch.size());
    if (ids) ids->insert(ids->end(), batch.begin(), batch.end());
  });
  EXPECT_TRUE(r.ok());
  return sizes;
}

TEST(TermWeight, ForEachNoScoreHandsBatchesOf64EndingShort) {
  struct Case {
    uint32_t docs;
    std::vector<size_t> batches;
  };
  // Exact multiples of 64 end with an extra empty batch: for 128 documents two buffers come back
  // full, and the third fill finds TERMINATED and gives 0. For 300, 4 * 64 leaves 44.
  const std::vector<Case> cases = {
      {0, {0}}, {1, {1}}, {63, {63}}, {64, {64, 0}}, {65, {64, 1}}, {128, {64, 64, 0}}, {129, {64, 64, 1}},
      {300, {64, 64, 64, 64, 44}},
  };
  for (const Case& c : cases) {
    // The ids run 0, 3, 6 and so on, so the highest, 3 * (docs - 1), stays below max_doc. The + 1
    // keeps the segment from being empty when there are 0 documents.
    SegmentContents contents{.max_doc = 3 * c.docs + 1, .terms = {}, .total_tokens = 3 * c.docs + 1};
    // With 0 documents the term is left out of the segment, so the one empty batch comes from the
    // scorer over empty postings.
    if (c.docs > 0) contents.terms.push_back({"a", every(3, c.docs)});
    // Deleted documents are handed over all the same.
    if (c.docs > 0) contents.deleted = {0};
    TestSearcher s({contents});
    std::vector<DocId> ids;
    EXPECT_EQ(batch_sizes(disabled_weight(s, body_term("a")), s.segment_reader(0), &ids), c.batches) << c.docs;
    // The sizes alone would not show a document lost or repeated where one batch ends and the next
    // begins; comparing the ids does.
    std::vector<DocId> expected;
    for (const auto& p : every(3, c.docs)) expected.push_back(p.doc);
    EXPECT_EQ(ids, expected) << c.docs;
  }
}

TEST(TermWeight, TermAbsentFromTheSegment) {
  TestSearcher s({SegmentContents{.max_doc = 5, .terms = {{"b", every(1, 5)}}, .total_tokens = 5}});
  const SegmentSource& seg = s.segment_reader(0);
  // The scored weight is built for a term that no segment holds, and this must still succeed.
  for (const TermWeight& w : {disabled_weight(s, body_term("a")), enabled_weight(s, body_term("a"))}) {
    auto scorer = w.specialized_scorer(seg, 1.0f);
    ASSERT_TRUE(scorer.ok());
    EXPECT_EQ(scorer->doc(), TERMINATED);
    // An exhausted scorer stays on TERMINATED when it is advanced again.
    EXPECT_EQ(scorer->advance(), TERMINATED);
    EXPECT_EQ(w.count(seg).value(), 0u);
    int calls = 0;
    EXPECT_TRUE(w.for_each(seg, [&](DocId, Score) { ++calls; }).ok());
    EXPECT_EQ(calls, 0);
    // Unlike for_each, which made no call above, the batch walk reports a missing term with one
    // empty batch.
    EXPECT_EQ(batch_sizes(w, seg), std::vector<size_t>{0});
  }
}

TEST(TermWeight, CountWithAndWithoutDeletes) {
  // Without an alive set the dictionary's count holds, deleted or not.
  SegmentContents contents{.max_doc = 200, .terms = {{"a", every(2, 100)}}, .total_tokens = 200};
  TestSearcher plain({contents});
  EXPECT_EQ(disabled_weight(plain, body_term("a")).count(plain.segment_reader(0)).value(), 100u);

  // An alive set makes count() walk the postings instead of taking the dictionary's number. The
  // term is in the even ids 0 to 198, so 0, 2, 4 and 198 drop out and 100 becomes 96; 1 and 199
  // never held it.
  contents.deleted = {0, 1, 2, 4, 198, 199};  // 4 of them hold the term
  TestSearcher with_deletes({contents});
  EXPECT_EQ(disabled_weight(with_deletes, body_term("a")).count(with_deletes.segment_reader(0)).value(), 96u);

  // The two paths are added up: 100 from the dictionary of the segment without deletes and 96 from
  // the walk over the other.
  TestSearcher two({SegmentContents{.max_doc = 200, .terms = {{"a", every(2, 100)}}, .total_tokens = 200}, contents});
  EXPECT_EQ(TermQuery(body_term("a"), schema::IndexRecordOption::kBasic).count(two).value(), 196u);
}

TEST(TermWeight, ScoringDisabledReadsNoNormsAndUsesLengthOne) {
  // The stored norm ids differ from the id 1 expected below, so using them by mistake would change
  // the score.
  std::vector<uint8_t> norms(10, 7);
  TestSearcher s({SegmentContents{.max_doc = 10, .terms = {{"a", {{3, 4}}}}, .norms = norms, .total_tokens = 70}});
  const TermWeight w = disabled_weight(s, body_term("a"));
  EXPECT_EQ(w.record_option(), schema::IndexRecordOption::kBasic);
  EXPECT_FALSE(w.scoring_enabled());
  // The idf is fixed at 1 whatever the corpus holds, so the weight can be compared exactly.
  EXPECT_EQ(w.similarity_weight().weight(), 2.2f);
  EXPECT_EQ(w.similarity_weight().idf_explanation()->description(), "<no score>");
  std::vector<std::pair<DocId, Score>> seen;
  ASSERT_TRUE(w.for_each(s.segment_reader(0), [&](DocId d, Score sc) { seen.emplace_back(d, sc); }).ok());
  // Norms are requested only when scoring is on; here a constant reader takes their place.
  EXPECT_EQ(s.segment(0).fieldnorm_reads, 0);
  // Basic postings: the frequency reads as 1; fieldnorm id 1 (length 1).
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 3u);
  EXPECT_EQ(seen[0].second, w.similarity_weight().score(1, 1));
}

TEST(TermWeight, ScoringEnabledUsesStoredNormsOrLengthOne) {
  std::vector<uint8_t> norms = {5, 9, 30};
  for (bool stored : {true, false}) {
    SegmentContents contents{.max_doc = 3, .terms = {{"a", {{0, 2}, {2, 3}}}}, .total_tokens = 44};
    if (stored) contents.norms = norms;
    TestSearcher s({contents});
    const TermWeight w = enabled_weight(s, body_term("a"));
    std::vector<Score> scores;
    ASSERT_TRUE(w.for_each(s.segment_reader(0), [&](DocId, Score sc) { scores.push_back(sc); }).ok());
    const Bm25Weight& b = w.similarity_weight();
    // Documents 0 and 2 hold the term with frequencies 2 and 3, so their norm ids are 5 and 30.
    // The 9 belongs to document 1, which lacks the term and must not show up. Without stored norms
    // both fall back to id 1.
    EXPECT_EQ(scores, (std::vector<Score>{b.score(stored ? 5 : 1, 2), b.score(stored ? 30 : 1, 3)})) << stored;
  }
}

TEST(TermQuery, WorkedExampleThroughTheSearcher) {
  // One document, one occurrence and a field of exactly average length: the BM25 frequency factor
  // becomes 1, which leaves the idf, ln(1 + 0.5 / 1.5) = 0.2877.
  TestSearcher s({SegmentContents{.max_doc = 1, .terms = {{"a", {{0, 1}}}}, .norms = std::vector<uint8_t>{10},
                              .total_tokens = 10}});
  const TermQuery q(body_term("a"), schema::IndexRecordOption::kWithFreqs);
  auto e = q.explain(s, DocAddress{0, 0});
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_NEAR(e->value(), 0.2877f, 1e-4);
  EXPECT_EQ(e->context(), (std::vector<std::string>{"Term=" + body_term("a").debug_string()}));
  EXPECT_EQ(e->context()->front(), R"(Term=Term(field=0, type=Str, "a"))");
  // The whole tree must equal the one the bare BM25 weight gives for norm id 10 and frequency 1,
  // with the term context as the only addition.
  EXPECT_EQ(*e, [&] {
    Explanation x = Bm25Weight::for_one_term(1, 1, 10.0f).explain(10, 1);
    x.add_context(e->context()->front());
    return x;
  }());
}

TEST(TermQuery, ErrorTexts) {
  TestSearcher s({SegmentContents{.max_doc = 10, .terms = {{"a", {{2, 1}, {5, 1}}}}, .total_tokens = 10}});
  const TermQuery q(body_term("a"), schema::IndexRecordOption::kWithFreqs);
  struct Case {
    DocId doc;
    const char* error;
  };
  // The term is in documents 2 and 5, and each case misses differently. 0 lies before the first
  // posting and is refused without a seek, whose precondition it would break; for 3 the seek lands
  // on 5; for 9 it runs to TERMINATED.
  for (const Case c : std::vector<Case>{{0, "An invalid argument was passed: 'Document #(0) does not match'"},
                                        {3, "An invalid argument was passed: 'Document #(3) does not match'"},
                                        {9, "An invalid argument was passed: 'Document #(9) does not match'"}}) {
    auto e = q.explain(s, DocAddress{0, c.doc});
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().to_string(), c.error);
  }
  // Document 5 is reached by a seek from 2, so a match beyond the first posting is explained too.
  EXPECT_TRUE(q.explain(s, DocAddress{0, 5}).ok());

  // The field is refused while the weight is being built, so all four entry points give the same
  // text and the term is never looked up.
  const TermQuery title(schema::Term::from_field_text(testing::kTitle, "x"), schema::IndexRecordOption::kBasic);
  const char* not_indexed = R"(Schema error: 'Field "title" is not indexed.')";
  EXPECT_EQ(title.weight(scoring_disabled(s.schema())).error().to_string(), not_indexed);
  EXPECT_EQ(title.weight(scoring_enabled(s)).error().to_string(), not_indexed);
  EXPECT_EQ(title.count(s).error().to_string(), not_indexed);
  EXPECT_EQ(title.explain(s, DocAddress{0, 0}).error().to_string(), not_indexed);

  // The segment's errors pass through unchanged.
  s.segment(0).fail_inverted_index = true;
  // Building a weight reads only the schema, so it succeeds although the segment now refuses its
  // index. Without deletes count() asks for the index itself, while for_each_no_score() asks
  // through specialized_scorer(); both must pass the error on.
  const TermWeight w = disabled_weight(s, body_term("a"));
  EXPECT_EQ(w.count(s.segment_reader(0)).error().to_string(), "Internal error: 'inverted index refused'");
  EXPECT_EQ(w.for_each_no_score(s.segment_reader(0), [](auto) {}).error().to_string(),
            "Internal error: 'inverted index refused'");
}

TEST(TermQuery, CloneDebugAndTerms) {
  const TermQuery q(body_term("a"), schema::IndexRecordOption::kWithFreqs);
  EXPECT_EQ(q.debug_string(), R"(TermQuery(Term(field=0, type=Str, "a")))");
  std::unique_ptr<Query> c = q.box_clone();
  EXPECT_EQ(c->debug_string(), q.debug_string());
  std::vector<std::pair<schema::Term, bool>> seen;
  // The terms are read from the clone, which shows that it carries the term itself and not just
  // the same debug text.
  c->query_terms([&](const schema::Term& t, bool positions) { seen.emplace_back(t, positions); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, body_term("a"));
  EXPECT_FALSE(seen[0].second);
}

// Scores of 300 documents spread over two full blocks and a partial one,
// with varied frequencies and lengths so that block maxima differ.
SegmentContents pruning_segment() {
  SegmentContents contents{.max_doc = 600, .terms = {}, .norms = std::vector<uint8_t>(600), .total_tokens = 6000};
  std::vector<testing::Posting> docs;
  for (uint32_t i = 0; i < 300; ++i) {
    // Even ids leave a gap after each document. Block 0 ends on id 254, so the pruning walk
    // resumes at 255, which no document has, and its seek has to land on 256.
    const uint32_t d = 2 * i;
    (*contents.norms)[d] = static_cast<uint8_t>(3 + (i * 7) % 40);
    // Block 1 (docs 128..255) holds the strongest matches.
    const uint32_t tf = (i >= 128 && i < 256) ? 5 + i % 9 : 1 + i % 3;
    // Frequencies run from 5 to 13 in block 1 and from 1 to 3 elsewhere, while norm ids range from
    // 3 to 42 in all of them.
    docs.push_back({d, tf});
  }
  contents.terms.push_back({"a", docs});
  return contents;
}

TEST(TermWeight, ForEachPruningMatchesAFullScan) {
  TestSearcher s({pruning_segment()});
  const SegmentSource& seg = s.segment_reader(0);
  const TermWeight w = enabled_weight(s, body_term("a"));
  std::vector<std::pair<DocId, Score>> all;
  // The unpruned walk scores every document and serves as the reference for both parts below.
  ASSERT_TRUE(w.for_each(seg, [&](DocId d, Score sc) { all.emplace_back(d, sc); }).ok());
  ASSERT_EQ(all.size(), 300u);
  std::vector<Score> sorted;
  for (auto& p : all) sorted.push_back(p.second);
  // Ascending order lets the thresholds be picked by rank. sorted[299] is the best score, so
  // neither it nor a higher threshold lets a document through, while 0 admits all 300.
  std::sort(sorted.begin(), sorted.end());

  // Fixed thresholds: exactly the documents scoring strictly above.
  for (Score threshold : {0.0f, sorted[100], sorted[250], sorted[299], sorted[299] + 1.0f}) {
    std::vector<std::pair<DocId, Score>> expected, got;
    for (auto& p : all) {
      if (p.second > threshold) expected.push_back(p);
    }
    ASSERT_TRUE(w.for_each_pruning(threshold, seg, [&](DocId d, Score sc) {
                   got.emplace_back(d, sc);
                   // The callback's result replaces the running threshold, so returning the same
                   // value keeps it fixed.
                   return threshold;
                 }).ok());
    EXPECT_EQ(got, expected) << threshold;
  }

  // A rising threshold (top-1): each hand-over beats every earlier one.
  std::vector<std::pair<DocId, Score>> expected, got;
  // `best` plays the part of the running threshold. The comparison is strict, as in the pruning
  // walk, so a later document that only ties the best score is not expected.
  Score best = 0.0f;
  for (auto& p : all) {
    if (p.second > best) {
      expected.push_back(p);
      best = p.second;
    }
  }
  ASSERT_TRUE(w.for_each_pruning(0.0f, seg, [&](DocId d, Score sc) {
                 got.emplace_back(d, sc);
                 return sc;
               }).ok());
  EXPECT_EQ(got, expected);
}

TEST(TermWeight, PruningHandsNoDocumentEqualToTheThreshold) {
  // Every document of the first block scores exactly the block maximum.
  SegmentContents contents{.max_doc = 400, .terms = {}, .norms = std::vector<uint8_t>(400, 4), .total_tokens = 1600};
  // These 128 documents fill the first block exactly. Document 300 is alone in the partial block,
  // with frequency 9 against 2 at the same length, so it scores higher.
  std::vector<testing::Posting> docs = every(1, 128, 2);
  docs.push_back({300, 9});
  contents.terms.push_back({"a", docs});
  TestSearcher s({contents});
  const TermWeight w = enabled_weight(s, body_term("a"));
  // A block is passed over only when its maximum is below the threshold. Here the two are equal,
  // so the first block is decoded and the test on each document has to turn away all 128.
  const Score equal = w.similarity_weight().score(4, 2);
  std::vector<DocId> got;
  ASSERT_TRUE(w.for_each_pruning(equal, s.segment_reader(0), [&](DocId d, Score) {
                 got.push_back(d);
                 return equal;
               }).ok());
  EXPECT_EQ(got, std::vector<DocId>{300});
}

}  // namespace
}  // namespace fulmex::query
