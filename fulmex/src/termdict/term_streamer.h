// Walking a term dictionary in term order, and several in step.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "fulmex/fulmex-fst/raw/stream.h"
#include "fulmex/fulmex-fst/raw/union.h"
#include "fulmex/src/termdict/term_dictionary.h"

namespace fulmex::termdict {

// A single-use walk over the terms of one dictionary. It holds its own
// copy of the dictionary, so it may outlive the one it came from.
//
// advance() gives false at the end and also when the dictionary turned out
// to be corrupt; callers that must not lose terms check error() after the
// loop.
class TermStreamer {
 public:
  // Moves to the next term; true when there is one.
  bool advance();
  // The current term; valid until the next advance().
  std::span<const uint8_t> key() const { return key_; }
  TermOrdinal term_ord() const { return term_ord_; }
  const TermInfo& value() const { return term_info_; }
  // Set when the walk stopped at corrupt data instead of the end.
  const std::optional<common::IoError>& error() const { return error_; }

 private:
  friend class TermStreamerBuilder;
  friend class TermMerger;
  TermStreamer(TermDictionary dict, fst::raw::Bound min, fst::raw::Bound max);

  TermDictionary dict_;
  std::unique_ptr<fst::raw::StreamWithState> stream_;
  TermOrdinal term_ord_ = 0;
  std::vector<uint8_t> key_;
  TermInfo term_info_;
  std::optional<common::IoError> error_;
};

// The bounds of a term stream; both ends open unless set.
class TermStreamerBuilder {
 public:
  explicit TermStreamerBuilder(TermDictionary dict) : dict_(std::move(dict)) {}
  TermStreamerBuilder& lower(fst::raw::Bound b) {
    min_ = std::move(b);
    return *this;
  }
  TermStreamerBuilder& upper(fst::raw::Bound b) {
    max_ = std::move(b);
    return *this;
  }
  TermStreamer into_stream() const { return TermStreamer(dict_, min_, max_); }

 private:
  TermDictionary dict_;
  fst::raw::Bound min_;
  fst::raw::Bound max_;
};

// Walks several segments' dictionaries in step: each distinct term once,
// in increasing byte order, with the segments holding it. Single use;
// advance() and error() behave as TermStreamer's.
class TermMerger {
 public:
  // One streamer per segment, in segment order (index = segment ordinal).
  // The streamers must not have been advanced.
  explicit TermMerger(std::vector<TermStreamer> streamers);

  bool advance();
  // The current term; valid until the next advance().
  std::span<const uint8_t> key() const { return key_; }
  // (segment ordinal, term ordinal in that segment), ascending segment.
  std::span<const std::pair<size_t, TermOrdinal>> matching_segments() const { return current_; }
  // The dictionary of a segment, to read its term infos.
  const TermDictionary& dictionary(size_t segment_ord) const { return dicts_[segment_ord]; }
  const std::optional<common::IoError>& error() const { return error_; }

 private:
  std::vector<TermDictionary> dicts_;
  std::vector<const fst::raw::StreamWithState*> streams_;  // owned by union_
  fst::raw::Union union_;
  std::vector<uint8_t> key_;
  std::vector<std::pair<size_t, TermOrdinal>> current_;
  std::optional<common::IoError> error_;
};

}  // namespace fulmex::termdict
