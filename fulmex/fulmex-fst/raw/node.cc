/*
 * Encodes one node as bytes that end in a state byte, whose position is the node's address. A
 * non-final node with a single transition gets one of two short forms, and the rest share a
 * general form with packed outputs, deltas and inputs.
 */
#include "fulmex/fulmex-fst/raw/node.h"

#include <cstring>

namespace fulmex::fst::raw {
namespace {

// Positions are stored plus one, giving 1 to 63, so 0 is free to mean that the input needs a byte
// of its own.
constexpr std::array<uint8_t, 256> make_common_idx() {
  std::array<uint8_t, 256> t{};
  for (size_t i = 0; i < 63; ++i) t[static_cast<uint8_t>(kCommonInputs[i])] = static_cast<uint8_t>(i + 1);
  return t;
}
constexpr std::array<uint8_t, 256> kCommonIdx = make_common_idx();

void put_packed(std::vector<uint8_t>& out, uint64_t v, uint8_t width) {
  for (uint8_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint64_t delta_to(uint64_t base, CompiledAddr target) {
  // A real target lies before `base`, so its delta is at least 1 and 0 can stand for the empty
  // final node.
  return target == EMPTY_ADDRESS ? 0 : base - target;
}

void compile_any_trans(std::vector<uint8_t>& out, uint64_t base, const BuilderNode& node) {
  const size_t n = node.trans.size();
  uint8_t tsize = 0;
  uint8_t osize = 0;
  bool has_outputs = node.is_final && node.final_output != 0;
  for (const Transition& t : node.trans) {
    uint8_t ts = pack_size(delta_to(base, t.addr));
    if (ts > tsize) tsize = ts;
    if (t.out != 0) has_outputs = true;
  }
  if (has_outputs) {
    osize = pack_size(node.final_output);
    for (const Transition& t : node.trans) {
      uint8_t os = pack_size(t.out);
      if (os > osize) osize = os;
    }
    // A final node writes its final output even when it is 0, provided some transition has an
    // output.
    if (node.is_final) put_packed(out, node.final_output, osize);
    for (size_t i = n; i-- > 0;) put_packed(out, node.trans[i].out, osize);
  }
  for (size_t i = n; i-- > 0;) put_packed(out, delta_to(base, node.trans[i].addr), tsize);
  for (size_t i = n; i-- > 0;) out.push_back(node.trans[i].input);
  if (n > TRANS_INDEX_THRESHOLD) {
    size_t at = out.size();
    // 255 marks an absent input. It is also a real index when all 256 inputs are present, but then
    // none is absent.
    out.resize(at + 256, 255);
    for (size_t i = 0; i < n; ++i) out[at + node.trans[i].input] = static_cast<uint8_t>(i);
  }
  out.push_back(static_cast<uint8_t>(tsize << 4 | osize));
  uint8_t state = node.is_final ? 0x40 : 0x00;
  if (n >= 1 && n <= 63) {
    state |= static_cast<uint8_t>(n);
  } else {
    // 256 does not fit in a byte and is stored as 1, which is free because a count of 1 goes into
    // the state byte.
    out.push_back(n == 256 ? 1 : static_cast<uint8_t>(n));
  }
  out.push_back(state);
}

}  // namespace

uint8_t pack_size(uint64_t v) {
  uint8_t k = 1;
  while (k < 8 && (v >> (8 * k)) != 0) ++k;
  return k;
}

uint8_t common_idx(uint8_t input) { return kCommonIdx[input]; }


void compile_node(std::vector<uint8_t>& out, uint64_t base, const BuilderNode& node,
                  CompiledAddr last_addr) {
  if (node.trans.size() != 1 || node.is_final) {
    compile_any_trans(out, base, node);
    return;
  }
  const Transition& t = node.trans[0];
  const uint8_t code = common_idx(t.input);
  // The target is the node written just before, so neither delta nor sizes are needed.
  if (t.addr == last_addr && t.out == 0) {
    if (code == 0) out.push_back(t.input);
    out.push_back(static_cast<uint8_t>(0xC0 | code));
    return;
  }
  const uint8_t osize = t.out == 0 ? 0 : pack_size(t.out);
  const uint64_t delta = delta_to(base, t.addr);
  const uint8_t tsize = pack_size(delta);
  put_packed(out, t.out, osize);
  put_packed(out, delta, tsize);
  out.push_back(static_cast<uint8_t>(tsize << 4 | osize));
  if (code == 0) out.push_back(t.input);
  out.push_back(static_cast<uint8_t>(0x80 | code));
}

}  // namespace fulmex::fst::raw
