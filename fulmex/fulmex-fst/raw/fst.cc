/*
 * Opens transducer bytes by reading the fixed fields at both ends, then answers lookups by walking
 * from the root, decoding one node per key byte and adding up outputs.
 */
#include "fulmex/fulmex-fst/raw/fst.h"

#include "fulmex/common/little_endian.h"

namespace fulmex::fst::raw {
namespace {
uint64_t read_u64(std::span<const uint8_t> b, size_t at) { return common::load_le64(b.data() + at); }
}  // namespace

FstResult<Fst> Fst::create(ownedbytes::OwnedBytes bytes) {
  const std::span<const uint8_t> b = bytes.as_span();
  if (b.size() < 32) return FstError(Error::format());
  FstMeta meta;
  meta.version = read_u64(b, 0);
  if (meta.version != 1 && meta.version != 2) return FstError(Error::version(VERSION, meta.version));
  meta.type = read_u64(b, 8);
  meta.root_addr = read_u64(b, b.size() - 8);
  meta.len = read_u64(b, b.size() - 16);
  // Address 0 stands for the unwritten empty final node, so a file with that root is just header
  // and footer, 16 + 16 bytes.
  if (meta.root_addr == EMPTY_ADDRESS && b.size() != 32) return FstError(Error::format());
  return Fst(std::move(bytes), meta);
}

std::optional<Output> Fst::get(std::span<const uint8_t> key) const {
  Node node;
  if (!root(node)) return std::nullopt;
  Output out = 0;
  Transition t;
  for (uint8_t b : key) {
    const int i = node.find_input(b);
    if (i < 0 || !node.transition(static_cast<size_t>(i), t)) return std::nullopt;
    // For ab=3 next to ac=1 the sum is 1 on a, 2 on b and a final output of 0.
    out += t.out;
    if (!this->node(t.addr, node)) return std::nullopt;
  }
  if (!node.is_final()) return std::nullopt;
  return out + node.final_output();
}

std::optional<Output> Fst::empty_final_output() const {
  if (meta_.root_addr == EMPTY_ADDRESS) return Output{0};
  Node node;
  // compile_node never gives a final node a one-transition form, so other kinds cannot hold the
  // empty key.
  if (!root(node) || node.kind() != Node::Kind::kAnyTrans || !node.is_final()) return std::nullopt;
  return node.final_output();
}

}  // namespace fulmex::fst::raw
