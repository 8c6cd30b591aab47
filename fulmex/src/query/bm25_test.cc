// BM25 numbers and explanation trees, checked against hand-computed values.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fulmex/src/fieldnorm/fieldnorm_code.h"
#include "fulmex/src/query/bm25.h"
#include "fulmex/src/query/test_segment.h"

namespace fulmex::query {
namespace {

// When the document has the average length, the table value is k1 itself, so tf 1 gives 1 / 2.2.
// That cancels the 2.2 inside the weight, and the score comes out as the plain idf.
TEST(Bm25, WorkedExampleOfOneDocumentOfLengthTen) {
  // N = 1, n = 1, avgdl 10: idf = ln(1 + 0.5 / 1.5).
  const Bm25Weight w = Bm25Weight::for_one_term(1, 1, 10.0f);
  EXPECT_NEAR(w.idf_explanation()->value(), 0.2877f, 1e-4);
  EXPECT_NEAR(w.weight(), 0.6329f, 1e-4);
  EXPECT_NEAR(w.score(10, 1), 0.2877f, 1e-4);
  // The exact float steps: tf / (tf + cache) first, then times the weight.
  const float cache10 = 1.2f * (0.25f + 0.75f * 10.0f / 10.0f);
  EXPECT_EQ(w.cache()[10], cache10);
  // EXPECT_EQ compares floats exactly, so the grouping matters: multiplying by the weight before
  // dividing could round differently.
  EXPECT_EQ(w.score(10, 1), (1.0f / (1.0f + cache10)) * w.weight());
}

TEST(Bm25, IdfFormsTheCountDifferenceAsAnInteger) {
  struct Case {
    uint64_t n, num_docs;
  };
  // The last pair is the telling one: 2^40 - 1 and 2^40 become the same float, so subtracting
  // after the cast would give 0 instead of 1. The pair {0, 7} covers a term found nowhere, ln(1 +
  // 7.5 / 0.5) = ln 16.
  for (const Case c : std::vector<Case>{{1, 1}, {3, 10}, {0, 7}, {(uint64_t{1} << 40) - 1, uint64_t{1} << 40}}) {
    const float expected = std::log(1.0f + (static_cast<float>(c.num_docs - c.n) + 0.5f) /
                                               (static_cast<float>(c.n) + 0.5f));
    EXPECT_EQ(idf(c.n, c.num_docs), expected) << c.n << "/" << c.num_docs;
  }
}

TEST(Bm25, CacheCoversAllFieldnormIds) {
  // An idf of 1 makes the weight exactly the 2.2 factor, and an average of 1 leaves the raw length
  // in the table formula.
  const Bm25Weight w = Bm25Weight::from_idf(Explanation("<no score>", 1.0f), 1.0f);
  EXPECT_EQ(w.weight(), 2.2f);
  struct Case {
    uint8_t id;
    uint32_t dl;
  };
  // The listed ids up to 40 equal their lengths; after that lengths pull ahead, as with 41 for 42
  // and 48 for 56. Id 255 checks the last slot.
  for (const Case c : std::vector<Case>{{0, 0}, {1, 1}, {39, 39}, {40, 40}, {41, 42}, {47, 54}, {48, 56},
                                        {55, 84}, {255, 2013265944u}}) {
    // Checking the decoded length first tells a wrong length code from a wrong table formula. The
    // int cast makes the id print as a number, since a uint8_t streams as a character.
    EXPECT_EQ(fieldnorm::id_to_fieldnorm(c.id), c.dl) << int(c.id);
    EXPECT_EQ(w.cache()[c.id], 1.2f * (0.25f + 0.75f * static_cast<float>(c.dl) / 1.0f)) << int(c.id);
  }
}

TEST(Bm25, BoostKeepsCacheAndScalesWeight) {
  const Bm25Weight w = Bm25Weight::for_one_term(3, 10, 4.0f);
  const Bm25Weight b = w.boost_by(2.0f);
  // Doubling a normal float changes only its exponent, so exact equality is fair here.
  EXPECT_EQ(b.weight(), w.weight() * 2.0f);
  EXPECT_EQ(b.cache(), w.cache());
  EXPECT_EQ(b.average_fieldnorm(), w.average_fieldnorm());
  EXPECT_EQ(b.idf_explanation(), w.idf_explanation());
}

TEST(Bm25, ExplanationTreeOfTheWorkedExample) {
  const Bm25Weight w = Bm25Weight::for_one_term(1, 1, 10.0f);
  const Explanation e = w.explain(10, 1);
  // Ties the tree to score itself before the text is compared, so a drift between the two
  // functions shows up on its own.
  EXPECT_EQ(e.value(), w.score(10, 1));
  // Values below are the shortest decimals of the float results.
  EXPECT_EQ(e.to_pretty_json(), R"json({
  "value": 0.28768212,
  "description": "TermQuery, product of...",
  "details": [
    {
      "value": 2.2,
      "description": "(K1+1)"
    },
    {
      "value": 0.28768212,
      "description": "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))",
      "details": [
        {
          "value": 1.0,
          "description": "n, number of docs containing this term"
        },
        {
          "value": 1.0,
          "description": "N, total number of docs"
        }
      ]
    },
    {
      "value": 0.45454544,
      "description": "freq / (freq + k1 * (1 - b + b * dl / avgdl))",
      "details": [
        {
          "value": 1.0,
          "description": "freq, occurrences of term within document"
        },
        {
          "value": 1.2,
          "description": "k1, term saturation parameter"
        },
        {
          "value": 0.75,
          "description": "b, length normalization parameter"
        },
        {
          "value": 10.0,
          "description": "dl, length of field"
        },
        {
          "value": 10.0,
          "description": "avgdl, average length of field"
        }
      ]
    }
  ]
})json");
}

// Statistics with fixed answers, failing on request.
struct FixedStats final : Bm25StatisticsProvider {
  // 40 tokens over 10 documents give the average length 4.0 that the test below expects.
  uint64_t tokens = 40, docs = 10;
  std::vector<uint64_t> doc_freqs;  // per call
  // Mutable because doc_freq is const yet has to count its calls.
  mutable size_t calls = 0;
  bool fail_doc_freq = false;
  Result<uint64_t> total_num_tokens(schema::Field) const override { return tokens; }
  Result<uint64_t> total_num_docs() const override { return docs; }
  Result<uint64_t> doc_freq(const schema::Term&) const override {
    if (fail_doc_freq) return FulmexError::internal_error("no statistics");
    // Answers follow the order of calls and ignore the term. One call too many makes at() throw
    // instead of reading past the list.
    return doc_freqs.at(calls++);
  }
};

TEST(Bm25, ForTermsOfOneAndOfSeveralTerms) {
  const std::vector<schema::Term> one = {testing::body_term("a")};
  const std::vector<schema::Term> two = {testing::body_term("a"), testing::body_term("b")};

  FixedStats s1;
  s1.doc_freqs = {3};
  auto w1 = Bm25Weight::for_terms(s1, one);
  ASSERT_TRUE(w1.ok());
  // A single term keeps the full idf explanation with its n and N children, so the whole tree is
  // compared with the one for_one_term builds.
  EXPECT_EQ(w1->idf_explanation(), Bm25Weight::for_one_term(3, 10, 4.0f).idf_explanation());
  EXPECT_EQ(w1->average_fieldnorm(), 4.0f);

  FixedStats s2;
  s2.doc_freqs = {3, 5};
  auto w2 = Bm25Weight::for_terms(s2, two);
  ASSERT_TRUE(w2.ok());
  const Explanation& e = *w2->idf_explanation();
  EXPECT_EQ(e.description(), "idf");
  // The sum in for_terms starts from 0.0f, which adds no rounding, so adding the two idfs in the
  // same order matches exactly.
  EXPECT_EQ(e.value(), idf(3, 10) + idf(5, 10));
  // A summed idf is a bare node: it lists no per-term counts.
  EXPECT_FALSE(e.details().has_value());

  FixedStats bad;
  // Both totals still succeed, so the error arises at the first term's doc_freq, inside the loop,
  // and must come out with its text unchanged.
  bad.fail_doc_freq = true;
  auto w3 = Bm25Weight::for_terms(bad, two);
  ASSERT_FALSE(w3.ok());
  EXPECT_EQ(w3.error().to_string(), "Internal error: 'no statistics'");
}

}  // namespace
}  // namespace fulmex::query
