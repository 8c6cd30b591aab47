// `FieldSerializer`: writes the terms of one field of a new segment, their
// postings, positions and term infos. Call order: create, then per term
// new_term, write_doc once per document, close_term; finally close.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/src/postings/fieldnorm_lookup.h"
#include "fulmex/src/postings/postings_serializer.h"
#include "fulmex/src/schema/options.h"
#include "fulmex/src/termdict/term_info.h"

namespace fulmex::postings {

using termdict::TermInfo;

// Where a field's terms and their infos go: the field's term dictionary
// builder, or a test sink.
class TermDictionarySink {
 public:
  virtual ~TermDictionarySink() = default;
  // The next term, in strictly increasing byte order (the sink refuses
  // anything else with its own error).
  virtual common::IoResult<void> insert_key(std::span<const uint8_t> term) = 0;
  // The info of the term inserted last.
  virtual common::IoResult<void> insert_value(const TermInfo& info) = 0;
  // Writes the rest of the dictionary; nothing is inserted afterwards.
  virtual common::IoResult<void> finish() = 0;
};

class FieldSerializer {
 public:
  // Writes `total_num_tokens` as u64 LE to `postings` (the section header),
  // computes the average field norm (total / documents of `fieldnorms`, 0
  // without them) and starts the encoders. `positions` is used only when
  // `option` records positions and must then be given. Every argument is
  // borrowed and must outlive the serializer.
  static common::IoResult<FieldSerializer> create(IndexRecordOption option, uint64_t total_num_tokens,
                                                  const FieldNormLookup* fieldnorms,
                                                  common::Write& postings, common::Write* positions,
                                                  TermDictionarySink& dictionary);

  FieldSerializer(FieldSerializer&&) = default;

  // Starts a term. `term_doc_freq` is the producer's count (unused for the
  // bytes); `record_freqs` asks for frequencies (only honoured when the
  // field records them). A term already open stops the process.
  common::IoResult<void> new_term(std::span<const uint8_t> term, uint32_t term_doc_freq,
                                  bool record_freqs);
  // Adds one document to the open term. In a field with positions,
  // `position_deltas` must hold exactly `term_freq` values for a term with
  // frequencies (none for one without); otherwise the process stops.
  void write_doc(uint32_t doc, uint32_t term_freq, std::span<const uint32_t> position_deltas);
  // For callers that hand a document's position deltas to the encoder one
  // at a time instead of in a span: the positions encoder of the open term
  // when it takes `term_freq` deltas per document (a field with positions
  // and a term with frequencies), else null and write_doc is the way.
  PositionSerializer* streamed_positions() { return term_has_freqs_ && positions_ ? &*positions_ : nullptr; }
  // write_doc of a document whose `term_freq` position deltas were already
  // pushed to streamed_positions().
  void write_doc_streamed(uint32_t doc, uint32_t term_freq) {
    ++current_.doc_freq;
    postings_.write_doc(doc, term_freq);
  }
  // Finishes the open term and hands its TermInfo to the dictionary; does
  // nothing without an open term.
  common::IoResult<void> close_term();
  // Closes an open term, flushes the positions output and finishes the
  // dictionary. The serializer must not be used afterwards.
  common::IoResult<void> close();

  IndexRecordOption option() const { return option_; }

 private:
  FieldSerializer(IndexRecordOption option, PostingsSerializer postings,
                  std::optional<PositionSerializer> positions, TermDictionarySink& dictionary)
      : option_(option),
        postings_(std::move(postings)),
        positions_(std::move(positions)),
        dictionary_(&dictionary) {}

  IndexRecordOption option_;
  PostingsSerializer postings_;
  std::optional<PositionSerializer> positions_;
  TermDictionarySink* dictionary_;
  TermInfo current_;
  bool term_open_ = false;
  bool term_has_freqs_ = false;
};

}  // namespace fulmex::postings
