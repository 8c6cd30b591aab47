/*
 * Turns corpus counts into a BM25 weight plus a table of 256 length terms, and explains single
 * scores. for_terms fetches the statistics, then sends one term through for_one_term and several
 * through a summed idf; both paths end in from_idf, which fills the weight and the table. explain
 * repeats the arithmetic of score in the same order, so the root of its tree equals the score
 * exactly.
 */
#include "fulmex/src/query/bm25.h"

#include <cmath>

#include "fulmex/src/fieldnorm/fieldnorm_code.h"

namespace fulmex::query {

float idf(uint64_t doc_freq, uint64_t num_docs) {
  // N - n is taken as an integer first; the caller guarantees n <= N.
  const float n = static_cast<float>(doc_freq);
  // For 3 of 10 documents this is 7.5 / 3.5, giving an idf of about 1.145. A doc_freq above
  // num_docs would wrap the unsigned difference to a huge number.
  const float x = (static_cast<float>(num_docs - doc_freq) + 0.5f) / (n + 0.5f);
  return std::log(1.0f + x);
}

Result<Bm25Weight> Bm25Weight::for_terms(const Bm25StatisticsProvider& provider,
                                         std::span<const schema::Term> terms) {
  // Only the first term's field is asked for its token count, which is why all terms must share
  // it.
  const schema::Field field = terms.front().field();
  VORN_ASSIGN_OR_RETURN(uint64_t total_num_tokens, provider.total_num_tokens(field));
  VORN_ASSIGN_OR_RETURN(uint64_t total_num_docs, provider.total_num_docs());
  const float average_fieldnorm = static_cast<float>(total_num_tokens) / static_cast<float>(total_num_docs);
  if (terms.size() == 1) {
    VORN_ASSIGN_OR_RETURN(uint64_t doc_freq, provider.doc_freq(terms.front()));
    return for_one_term(doc_freq, total_num_docs, average_fieldnorm);
  }
  float idf_sum = 0.0f;
  for (const schema::Term& term : terms) {
    VORN_ASSIGN_OR_RETURN(uint64_t doc_freq, provider.doc_freq(term));
    // Float addition depends on order, so the same terms listed differently may give a sum that
    // differs in the last bits.
    idf_sum += idf(doc_freq, total_num_docs);
  }
  return from_idf(Explanation("idf", idf_sum), average_fieldnorm);
}

Bm25Weight Bm25Weight::for_one_term(uint64_t doc_freq, uint64_t num_docs, float average_fieldnorm) {
  Explanation e("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf(doc_freq, num_docs));
  e.add_const("n, number of docs containing this term", static_cast<float>(doc_freq));
  e.add_const("N, total number of docs", static_cast<float>(num_docs));
  return from_idf(std::move(e), average_fieldnorm);
}

Bm25Weight Bm25Weight::from_idf(Explanation idf_explanation, float average_fieldnorm) {
  Bm25Weight w;
  // The value is read here because the explanation is moved into the weight further down.
  w.weight_ = idf_explanation.value() * (1.0f + K1);
  // One slot per possible uint8_t id lets score index without a bounds check. With an average of
  // 10, length 10 gives 1.2 and length 0 gives 0.3.
  for (size_t id = 0; id < w.cache_.size(); ++id) {
    const float dl = static_cast<float>(fieldnorm::id_to_fieldnorm(static_cast<uint8_t>(id)));
    w.cache_[id] = K1 * (1.0f - B + B * dl / average_fieldnorm);
  }
  w.average_fieldnorm_ = average_fieldnorm;
  w.idf_explanation_ = std::move(idf_explanation);
  return w;
}

Bm25Weight Bm25Weight::boost_by(float boost) const {
  Bm25Weight w = *this;
  w.weight_ = weight_ * boost;
  return w;
}

Explanation Bm25Weight::explain(uint8_t fieldnorm_id, uint32_t term_freq) const {
  const float tf = static_cast<float>(term_freq);
  // Must stay the same expression as in score. A tf of 1 with a table value of 1.2 gives 1 / 2.2,
  // about 0.4545.
  const float tf_factor = tf / (tf + cache_[fieldnorm_id]);
  const float dl = static_cast<float>(fieldnorm::id_to_fieldnorm(fieldnorm_id));

  Explanation root("TermQuery, product of...", tf_factor * weight_);
  root.add_const("(K1+1)", 1.0f + K1);
  if (idf_explanation_) root.add_detail(*idf_explanation_);
  Explanation tf_node("freq / (freq + k1 * (1 - b + b * dl / avgdl))", tf_factor);
  tf_node.add_const("freq, occurrences of term within document", tf);
  tf_node.add_const("k1, term saturation parameter", K1);
  tf_node.add_const("b, length normalization parameter", B);
  tf_node.add_const("dl, length of field", dl);
  tf_node.add_const("avgdl, average length of field", average_fieldnorm_);
  root.add_detail(std::move(tf_node));
  return root;
}

}  // namespace fulmex::query
