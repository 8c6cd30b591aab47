/*
 * Drives the postings encoder, the optional positions encoder and the dictionary sink in step for
 * one field. Starting a term inserts its key and notes where both outputs stand; each document
 * raises the count in the pending TermInfo. Closing the term fills in the range ends and hands
 * that info to the dictionary.
 */
#include "fulmex/src/postings/field_serializer.h"

#include "fulmex/common/panic.h"

namespace fulmex::postings {

common::IoResult<FieldSerializer> FieldSerializer::create(IndexRecordOption option,
                                                          uint64_t total_num_tokens,
                                                          const FieldNormLookup* fieldnorms,
                                                          common::Write& postings,
                                                          common::Write* positions,
                                                          TermDictionarySink& dictionary) {
  uint8_t header[8];
  // Lowest byte first: a total of 258 is written as 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(total_num_tokens >> (8 * i));
  VORN_RETURN_IF_ERROR(postings.write_all(header));
  float average = 0.0f;
  if (fieldnorms != nullptr) {
    average = static_cast<float>(total_num_tokens) / static_cast<float>(fieldnorms->num_docs());
  }
  std::optional<PositionSerializer> pos;
  if (schema::has_positions(option)) {
    if (positions == nullptr) common::panic("a field with positions needs a positions output");
    pos.emplace(*positions);
  }
  return FieldSerializer(option, PostingsSerializer(postings, average, option, fieldnorms),
                         std::move(pos), dictionary);
}

common::IoResult<void> FieldSerializer::new_term(std::span<const uint8_t> term, uint32_t,
                                                 bool record_freqs) {
  if (term_open_) common::panic("Called new_term, while the previous term was not closed.");
  term_open_ = true;
  // Frequencies need both the caller's request and the field's option; write_doc and
  // streamed_positions follow this flag until the next term.
  term_has_freqs_ = record_freqs && schema::has_freqs(option_);
  postings_.new_term(term_has_freqs_);
  const uint64_t postings_at = postings_.written_bytes();
  const uint64_t positions_at = positions_ ? positions_->written_bytes() : 0;
  // Both ranges start out empty, and close_term moves their ends.
  current_ = TermInfo{0, {postings_at, postings_at}, {positions_at, positions_at}};
  return dictionary_->insert_key(term);
}

void FieldSerializer::write_doc(uint32_t doc, uint32_t term_freq,
                                std::span<const uint32_t> position_deltas) {
  ++current_.doc_freq;
  postings_.write_doc(doc, term_has_freqs_ ? term_freq : 0);
  if (positions_) {
    // A term without frequencies must bring no positions, since its documents are written with
    // frequency 0.
    const size_t expected = term_has_freqs_ ? term_freq : 0;
    if (position_deltas.size() != expected) {
      common::panic("The number of positions of a document differs from its term frequency.");
    }
    positions_->write_all(position_deltas);
  }
}

common::IoResult<void> FieldSerializer::close_term() {
  if (!term_open_) return {};
  VORN_RETURN_IF_ERROR(postings_.close_term(current_.doc_freq));
  // The end is read only after the encoder has closed the term, so bytes written while closing
  // belong to the range.
  current_.postings_range.end = postings_.written_bytes();
  if (positions_) {
    VORN_RETURN_IF_ERROR(positions_->close_term());
    current_.positions_range.end = positions_->written_bytes();
  }
  term_open_ = false;
  return dictionary_->insert_value(current_);
}

common::IoResult<void> FieldSerializer::close() {
  // The last term must be closed first, because it still adds positions and a dictionary value.
  // Without an open term this does nothing.
  VORN_RETURN_IF_ERROR(close_term());
  if (positions_) VORN_RETURN_IF_ERROR(positions_->flush());
  return dictionary_->finish();
}

}  // namespace fulmex::postings
