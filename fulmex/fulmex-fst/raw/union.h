// The union of several streams: each distinct key once, in increasing
// order, with the (stream index, output) pairs of the streams that hold it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/fulmex-fst/raw/stream.h"

namespace fulmex::fst::raw {

struct IndexedValue {
  size_t index;  // the stream's position in the union's input list
  Output value;
  friend bool operator==(const IndexedValue&, const IndexedValue&) = default;
};

// A min-heap of the streams' current items, ordered by key, then output.
class StreamHeap {
 public:
  struct Slot {
    size_t idx = 0;
    std::vector<uint8_t> key;
    Output output = 0;
  };

  // Takes the first item of every stream, in stream order.
  explicit StreamHeap(std::vector<std::unique_ptr<Streamer>> streams);
  // The smallest slot, removed from the heap; nothing when empty.
  std::optional<Slot> pop();
  // The smallest slot without removing it; null when empty. Valid until the
  // heap changes.
  const Slot* peek() const { return heap_.empty() ? nullptr : &heap_.front(); }
  // Reads the slot's stream's next item into it and pushes it back; a
  // stream at its end drops the slot.
  void refill(Slot slot);

 private:
  std::vector<std::unique_ptr<Streamer>> streams_;
  std::vector<Slot> heap_;
};

class Union {
 public:
  explicit Union(std::vector<std::unique_ptr<Streamer>> streams) : heap_(std::move(streams)) {}

  struct Item {
    std::span<const uint8_t> key;
    std::span<const IndexedValue> values;  // ascending output order
  };
  // The next distinct key; both views stay valid until the following call.
  std::optional<Item> next();

 private:
  StreamHeap heap_;
  std::optional<StreamHeap::Slot> prev_;
  std::vector<IndexedValue> values_;
};

}  // namespace fulmex::fst::raw
