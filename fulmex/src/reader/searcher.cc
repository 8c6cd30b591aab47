/*
 * Adds up the statistics of a searcher one segment at a time. A segment that fails ends the sum
 * with its error, so a partial total is not returned. Deletes do not lower the numbers, as they
 * come from the term dictionaries, the token totals and max_doc.
 */
#include "fulmex/src/reader/searcher.h"

#include <fmt/format.h>

namespace fulmex::reader {

Result<uint64_t> Searcher::doc_freq(const schema::Term& term) const {
  uint64_t total = 0;
  for (const SegmentReader& reader : inner_->segment_readers) {
    VORN_ASSIGN_OR_RETURN(std::shared_ptr<const query::InvertedIndex> inverted, reader.inverted_index(term.field()));
    std::optional<termdict::TermOrdinal> ord = inverted->terms().term_ord(term.value_bytes());
    // A segment without the term adds nothing.
    if (!ord) continue;
    std::optional<termdict::TermInfo> info = inverted->terms().term_info_from_ord(*ord);
    // The dictionary gave an ordinal its own term infos cannot resolve: the data contradicts
    // itself, so this is an error and not a count of 0.
    if (!info) {
      return FulmexError(common::IoError(
          common::IoError::Kind::kInvalidData,
          fmt::format("term ordinal {} is outside the term-info store of {} terms", *ord,
                      inverted->terms().num_terms())));
    }
    total += info->doc_freq;
  }
  return total;
}

Result<uint64_t> Searcher::total_num_docs() const {
  uint64_t total = 0;
  for (const SegmentReader& reader : inner_->segment_readers) total += reader.max_doc();
  return total;
}

Result<uint64_t> Searcher::total_num_tokens(schema::Field field) const {
  uint64_t total = 0;
  for (const SegmentReader& reader : inner_->segment_readers) {
    VORN_ASSIGN_OR_RETURN(std::shared_ptr<const query::InvertedIndex> inverted, reader.inverted_index(field));
    total += inverted->total_num_tokens();
  }
  return total;
}

}  // namespace fulmex::reader
