// The three node encodings of the transducer: how the builder writes a node
// and how a reader decodes one in place. A node is addressed by its last
// byte (the state byte) and decoded backwards from there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fulmex::fst::raw {

using Output = uint64_t;
using CompiledAddr = uint64_t;

// The empty final node; never written, a transition to it stores delta 0.
inline constexpr CompiledAddr EMPTY_ADDRESS = 0;
// No node: empty registry cells, and "nothing written yet" in the builder.
inline constexpr CompiledAddr NONE_ADDRESS = 1;
inline constexpr uint64_t VERSION = 2;
// Nodes with more transitions than this carry a 256-byte input index.
inline constexpr size_t TRANS_INDEX_THRESHOLD = 32;

// The smallest k in 1..8 with v < 2^(8k).
uint8_t pack_size(uint64_t v);
// The 63 bytes that a one-transition node stores in its state byte, by code.
inline constexpr char kCommonInputs[] = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(sizeof(kCommonInputs) == 64);

// The code (1..63) of a common input byte, 0 for any other byte.
uint8_t common_idx(uint8_t input);
// The byte of a common code 1..63.
inline uint8_t common_input(uint8_t code) { return static_cast<uint8_t>(kCommonInputs[code - 1]); }

// Reads `width` (<= 8) bytes little-endian at `p`.
inline uint64_t get_packed(const uint8_t* p, uint8_t width) {
  if (width == 1) return p[0];
  uint64_t v = 0;
  for (uint8_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

struct Transition {
  uint8_t input = 0;
  Output out = 0;
  CompiledAddr addr = 0;
  friend bool operator==(const Transition&, const Transition&) = default;
};

// A node as the builder holds it before compiling it.
struct BuilderNode {
  bool is_final = false;
  Output final_output = 0;
  std::vector<Transition> trans;  // ascending input order
  friend bool operator==(const BuilderNode&, const BuilderNode&) = default;
};

// Appends the encoding of `node` to `out`, whose current size is the
// node's first byte's address; `last_addr` is the address of the node
// written just before (NONE_ADDRESS when none). Precondition: node has at
// most 256 transitions and is not the empty final node.
void compile_node(std::vector<uint8_t>& out, uint64_t base, const BuilderNode& node,
                  CompiledAddr last_addr);

// A decoded node, borrowing the transducer's bytes: valid while they live.
// Every offset it reads was checked against the bytes when it was decoded,
// and every target it gives lies below its first byte, so walks terminate.
class Node {
 public:
  enum class Kind : uint8_t { kEmptyFinal, kOneTransNext, kOneTrans, kAnyTrans };

  // Decodes the node at `addr` of `data` (the whole transducer). False when
  // the address or the node's bytes do not fit the data: a corrupt
  // transducer.
  [[gnu::always_inline]] static bool decode(std::span<const uint8_t> data, uint64_t version,
                                            CompiledAddr addr, Node& out);

  Kind kind() const { return kind_; }
  bool is_final() const { return is_final_; }
  Output final_output() const { return final_output_; }
  size_t len() const { return ntrans_; }
  CompiledAddr addr() const { return addr_; }

  // The index of the transition for input `b`, or -1.
  int find_input(uint8_t b) const;
  // Transition i (0 <= i < len()), ascending input order. False when its
  // target would lie outside the data (corrupt).
  bool transition(size_t i, Transition& t) const;
  uint8_t input(size_t i) const;

 private:
  const uint8_t* data_ = nullptr;
  Kind kind_ = Kind::kEmptyFinal;
  bool is_final_ = true;
  bool has_index_ = false;
  uint8_t tsize_ = 0;
  uint8_t osize_ = 0;
  uint8_t one_input_ = 0;
  uint32_t ntrans_ = 0;
  CompiledAddr addr_ = EMPTY_ADDRESS;
  uint64_t start_ = 0;  // first byte
  uint64_t e_ = 0;      // end of the inputs (AnyTrans)
  Output final_output_ = 0;
  Output one_out_ = 0;
  uint64_t one_delta_ = 0;
};

// Decoding is inlined: lookups and streams decode one node per key byte.
[[gnu::always_inline]] inline bool Node::decode(std::span<const uint8_t> data, uint64_t version,
                                                CompiledAddr addr, Node& n) {
  n = Node();
  n.data_ = data.data();
  n.addr_ = addr;
  if (addr == EMPTY_ADDRESS) return true;
  if (addr >= data.size()) return false;
  // Offsets are computed signed: corrupt widths or counts make them negative
  // instead of wrapping past the start of the data.
  const int64_t a = static_cast<int64_t>(addr);
  const uint8_t state = data[addr];
  n.is_final_ = false;
  switch (state >> 6) {
    case 3: {
      n.kind_ = Kind::kOneTransNext;
      n.ntrans_ = 1;
      const uint8_t code = state & 0x3F;
      int64_t f = a;
      if (code == 0) {
        if (a < 1) return false;
        n.one_input_ = data[addr - 1];
        f = a - 1;
      } else {
        n.one_input_ = common_input(code);
      }
      if (f < 1) return false;
      n.start_ = static_cast<uint64_t>(f);
      n.one_delta_ = 1;
      return true;
    }
    case 2: {
      n.kind_ = Kind::kOneTrans;
      n.ntrans_ = 1;
      const uint8_t code = state & 0x3F;
      int64_t p = a - 1;
      if (code == 0) {
        if (a < 1) return false;
        n.one_input_ = data[addr - 1];
        p = a - 2;
      } else {
        n.one_input_ = common_input(code);
      }
      if (p < 0) return false;
      const uint8_t sizes = data[p];
      const uint8_t tsize = sizes >> 4;
      const uint8_t osize = sizes & 0x0F;
      if (tsize > 8 || osize > 8) return false;
      const int64_t f = p - tsize - osize;
      if (f < 0) return false;
      n.one_delta_ = get_packed(&data[p - tsize], tsize);
      n.one_out_ = get_packed(&data[f], osize);
      n.start_ = static_cast<uint64_t>(f);
      return true;
    }
    default: {
      n.kind_ = Kind::kAnyTrans;
      n.is_final_ = (state & 0x40) != 0;
      int64_t count = state & 0x3F;
      int64_t p = a - 1;
      if (count == 0) {
        if (a < 1) return false;
        count = data[addr - 1];
        if (count == 1) count = 256;
        p = a - 2;
      }
      if (p < 0) return false;
      const uint8_t sizes = data[p];
      const uint8_t tsize = sizes >> 4;
      const uint8_t osize = sizes & 0x0F;
      if (tsize > 8 || osize > 8) return false;
      n.has_index_ = version >= 2 && count > static_cast<int64_t>(TRANS_INDEX_THRESHOLD);
      const int64_t e = n.has_index_ ? p - 256 : p;
      const int64_t g = e - count - count * tsize - count * osize;
      const int64_t f = n.is_final_ ? g - osize : g;
      if (e < 0 || f < 0) return false;
      n.ntrans_ = static_cast<uint32_t>(count);
      n.tsize_ = tsize;
      n.osize_ = osize;
      n.e_ = static_cast<uint64_t>(e);
      n.start_ = static_cast<uint64_t>(f);
      if (n.is_final_ && osize > 0) n.final_output_ = get_packed(&data[f], osize);
      return true;
    }
  }
}

inline uint8_t Node::input(size_t i) const {
  if (kind_ != Kind::kAnyTrans) return one_input_;
  return data_[e_ - 1 - i];
}

inline int Node::find_input(uint8_t b) const {
  switch (kind_) {
    case Kind::kEmptyFinal:
      return -1;
    case Kind::kOneTransNext:
    case Kind::kOneTrans:
      return one_input_ == b ? 0 : -1;
    case Kind::kAnyTrans:
      break;
  }
  if (has_index_) {
    const uint8_t i = data_[e_ + b];
    return i < ntrans_ ? i : -1;
  }
  const uint8_t* inputs = data_ + e_ - ntrans_;  // t(n-1) first
  for (uint32_t k = 0; k < ntrans_; ++k) {
    if (inputs[k] == b) return static_cast<int>(ntrans_ - 1 - k);
  }
  return -1;
}

inline bool Node::transition(size_t i, Transition& t) const {
  uint64_t delta = 0;
  if (kind_ == Kind::kAnyTrans) {
    t.input = data_[e_ - 1 - i];
    const uint64_t deltas_end = e_ - ntrans_;
    delta = get_packed(data_ + deltas_end - (i + 1) * tsize_, tsize_);
    const uint64_t outs_end = deltas_end - static_cast<uint64_t>(ntrans_) * tsize_;
    t.out = osize_ == 0 ? 0 : get_packed(data_ + outs_end - (i + 1) * osize_, osize_);
  } else {
    t.input = one_input_;
    t.out = one_out_;
    delta = one_delta_;
  }
  if (delta == 0) {
    t.addr = EMPTY_ADDRESS;
    return true;
  }
  if (delta > start_) return false;
  t.addr = start_ - delta;
  return true;
}

}  // namespace fulmex::fst::raw
