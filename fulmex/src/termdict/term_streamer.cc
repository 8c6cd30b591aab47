/*
 * Walks term dictionaries through the transducer that maps each term to its ordinal. The single
 * walk takes a key and ordinal from its stream and looks up the term info by that ordinal. The
 * merger takes the streams out of several such walks, joins them in a union and reports which
 * segments hold each key. Both record an error when a stream is corrupt or an ordinal is out of
 * range, and then keep answering false.
 */
#include "fulmex/src/termdict/term_streamer.h"

#include <algorithm>

namespace fulmex::termdict {
namespace {

common::IoError corrupt_stream() {
  return common::IoError(common::IoError::Kind::kInvalidData,
                         "term dictionary is corrupt: its transducer could not be walked");
}

common::IoError ordinal_out_of_range(TermOrdinal ord, uint64_t num_terms) {
  return common::IoError(common::IoError::Kind::kInvalidData,
                         "term dictionary is corrupt: term ordinal " + std::to_string(ord) +
                             " is not below its " + std::to_string(num_terms) + " terms");
}

}  // namespace

// The stream is built from dict_, which is declared first and so already filled; the parameter has
// been moved from by then.
TermStreamer::TermStreamer(TermDictionary dict, fst::raw::Bound min, fst::raw::Bound max)
    : dict_(std::move(dict)),
      stream_(std::make_unique<fst::raw::StreamWithState>(dict_.fst(), std::move(min), std::move(max))) {
  key_.reserve(100);
}

bool TermStreamer::advance() {
  if (error_ || !stream_) return false;
  const std::optional<fst::raw::StreamItem> item = stream_->next();
  if (!item) {
    if (stream_->corrupted()) error_ = corrupt_stream();
    return false;
  }
  const std::optional<TermInfo> info = dict_.term_info_from_ord(item->out);
  if (!info) {
    error_ = ordinal_out_of_range(item->out, dict_.num_terms());
    return false;
  }
  // Copied only after both checks, so a failed step leaves the previous term in place.
  key_.assign(item->key.begin(), item->key.end());
  term_ord_ = item->out;
  term_info_ = *info;
  return true;
}

// dicts_ and streams_ are declared before union_, so its initializer may fill them. Each raw
// pointer is taken before its owner moves into the union.
TermMerger::TermMerger(std::vector<TermStreamer> streamers)
    : union_([&] {
        std::vector<std::unique_ptr<fst::raw::Streamer>> streams;
        for (TermStreamer& s : streamers) {
          dicts_.push_back(s.dict_);
          streams_.push_back(s.stream_.get());
          streams.push_back(std::move(s.stream_));
        }
        return fst::raw::Union(std::move(streams));
      }()) {}

bool TermMerger::advance() {
  if (error_) return false;
  const std::optional<fst::raw::Union::Item> item = union_.next();
  if (!item) {
    // The union's end may hide a stream that stopped early, so each one is asked.
    for (const fst::raw::StreamWithState* s : streams_) {
      if (s->corrupted()) error_ = corrupt_stream();
    }
    return false;
  }
  current_.clear();
  for (const fst::raw::IndexedValue& v : item->values) {
    if (v.value >= dicts_[v.index].num_terms()) {
      error_ = ordinal_out_of_range(v.value, dicts_[v.index].num_terms());
      return false;
    }
    current_.emplace_back(v.index, v.value);
  }
  // Pairs compare by segment first, giving the ascending segment order that callers are promised.
  std::sort(current_.begin(), current_.end());
  key_.assign(item->key.begin(), item->key.end());
  return true;
}

}  // namespace fulmex::termdict
