// BM25 scoring of term matches (k1 = 1.2, b = 0.75), computed in 32-bit
// floats in a fixed order so that scores are reproducible to the bit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/query/explanation.h"
#include "fulmex/src/schema/field.h"
#include "fulmex/src/schema/term.h"

namespace fulmex::query {

inline constexpr float K1 = 1.2f;
inline constexpr float B = 0.75f;

// The corpus statistics BM25 needs. Implementations may be shared between
// threads; every call is read-only.
class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  // Tokens of `field` over all segments.
  virtual Result<uint64_t> total_num_tokens(schema::Field field) const = 0;
  // Documents over all segments, deleted ones included.
  virtual Result<uint64_t> total_num_docs() const = 0;
  // Documents holding `term` over all segments, deleted ones included.
  virtual Result<uint64_t> doc_freq(const schema::Term& term) const = 0;
};

// ln(1 + (N - n + 0.5) / (n + 0.5)). Precondition: doc_freq <= num_docs.
float idf(uint64_t doc_freq, uint64_t num_docs);

// Immutable once built; copies are independent.
class Bm25Weight {
 public:
  // The weight of `terms` (at least one, all of one field; preconditions):
  // one term is `for_one_term`; several sum their idfs under "idf". The
  // provider's errors are returned unchanged.
  static Result<Bm25Weight> for_terms(const Bm25StatisticsProvider& provider,
                                      std::span<const schema::Term> terms);
  // The weight of a term found in `doc_freq` of `num_docs` documents of
  // average length `average_fieldnorm`.
  static Bm25Weight for_one_term(uint64_t doc_freq, uint64_t num_docs, float average_fieldnorm);
  // weight = idf value x 2.2; the norm cache from `average_fieldnorm`.
  static Bm25Weight from_idf(Explanation idf_explanation, float average_fieldnorm);

  // The same weight with its factor multiplied by `boost`.
  Bm25Weight boost_by(float boost) const;

  // tf / (tf + cache[fieldnorm_id]) x weight.
  float score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    const float tf_factor = tf / (tf + cache_[fieldnorm_id]);
    return tf_factor * weight_;
  }
  // An upper bound of every score this weight can give: tf_factor stays
  // below 1.
  float max_score() const { return weight_; }
  // The tree of `score` for these arguments.
  Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;

  float weight() const { return weight_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  // k1 x (1 - b + b x dl(id) / avgdl) for every fieldnorm id. Valid while
  // this weight lives.
  const std::array<float, 256>& cache() const { return cache_; }
  const std::optional<Explanation>& idf_explanation() const { return idf_explanation_; }

 private:
  Bm25Weight() = default;

  std::optional<Explanation> idf_explanation_;
  float weight_ = 0.0f;
  std::array<float, 256> cache_{};
  float average_fieldnorm_ = 0.0f;
};

}  // namespace fulmex::query
