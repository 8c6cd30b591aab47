// Ordered range streams over a transducer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/fulmex-fst/raw/fst.h"

namespace fulmex::fst::raw {

// One end of a key range.
struct Bound {
  enum class Kind : uint8_t { kUnbounded, kIncluded, kExcluded };
  Kind kind = Kind::kUnbounded;
  std::vector<uint8_t> key;

  static Bound unbounded() { return {}; }
  static Bound included(std::span<const uint8_t> k) { return {Kind::kIncluded, {k.begin(), k.end()}}; }
  static Bound excluded(std::span<const uint8_t> k) { return {Kind::kExcluded, {k.begin(), k.end()}}; }
};

// One item of a stream: the key stays valid until the stream's next call.
struct StreamItem {
  std::span<const uint8_t> key;
  Output out;
};

// Every stream: gives (key, output) pairs in increasing key order.
class Streamer {
 public:
  virtual ~Streamer() = default;
  // The next item, or nothing at the end (and on every later call).
  virtual std::optional<StreamItem> next() = 0;
};

// The keys of `fst` within [min, max] (each end included, excluded or
// open), in increasing order. Holds its own copy of the (shared) transducer,
// so it outlives the Fst it was made from. A corrupt node ends the stream
// early and sets corrupted().
class StreamWithState final : public Streamer {
 public:
  StreamWithState(const Fst& fst, Bound min = Bound::unbounded(), Bound max = Bound::unbounded());

  std::optional<StreamItem> next() override;
  // True when the stream stopped at a node it could not decode.
  bool corrupted() const { return corrupted_; }

 private:
  struct State {
    Node node;
    int32_t next;  // next transition to take, -1 for none
    Output out;    // accumulated up to this node
  };
  void seek_min(const Bound& min);
  bool past_end() const;
  void fail() {
    corrupted_ = true;
    stack_.clear();
  }
  static int32_t first_of(const Node& n) { return n.len() > 0 ? 0 : -1; }

  Fst fst_;
  std::vector<uint8_t> key_;
  std::optional<Output> empty_output_;
  std::vector<State> stack_;
  Bound max_;
  bool corrupted_ = false;
};

}  // namespace fulmex::fst::raw
