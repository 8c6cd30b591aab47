/*
 * Hashes a node to one bucket and searches that bucket, whose cells are kept most recently used
 * first. A hit gives the stored address. On a miss the last cell takes a copy of the node, and the
 * entry can be found only after the caller has stored the node's address in the returned cell.
 */
#include "fulmex/fulmex-fst/raw/registry.h"

#include <utility>

namespace fulmex::fst::raw {
namespace {
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

inline void mix(uint64_t& h, uint64_t word) { h = (h ^ word) * kFnvPrime; }
}  // namespace

Registry::Registry(size_t table_size, size_t mru_size)
    : cells_(table_size * mru_size),
      node_of_(table_size * mru_size),
      nodes_(table_size * mru_size),
      table_size_(table_size),
      mru_size_(mru_size) {
  // Later changes are swaps only, so this stays a permutation and no two cells share a node.
  for (size_t i = 0; i < node_of_.size(); ++i) node_of_[i] = static_cast<uint32_t>(i);
}

uint64_t Registry::hash(const BuilderNode& node) {
  uint64_t h = kFnvOffsetBasis;
  mix(h, node.is_final ? 1 : 0);
  mix(h, node.final_output);
  for (const Transition& t : node.trans) {
    mix(h, t.input);
    mix(h, t.out);
    mix(h, t.addr);
  }
  return h;
}

Registry::Entry Registry::entry(const BuilderNode& node) {
  if (table_size_ == 0 || mru_size_ == 0) return {};
  const uint64_t h = hash(node);
  const size_t first = static_cast<size_t>(h % table_size_) * mru_size_;
  const size_t last = first + mru_size_;
  // Moves cell i to the front of its bucket, keeping the others in order.
  auto to_front = [&](size_t i) {
    // With cells A B C D and i at C, the bucket becomes C A B D.
    for (size_t k = i; k > first; --k) {
      std::swap(cells_[k], cells_[k - 1]);
      std::swap(node_of_[k], node_of_[k - 1]);
    }
  };
  for (size_t i = first; i < last; ++i) {
    if (cells_[i].addr != NONE_ADDRESS && cells_[i].hash == h && nodes_[node_of_[i]].equals(node)) {
      // Read before the move, which may put another cell at i.
      const CompiledAddr addr = cells_[i].addr;
      to_front(i);
      return {true, addr, nullptr};
    }
  }
  const size_t victim = last - 1;
  nodes_[node_of_[victim]].assign(node);
  cells_[victim] = RegistryCell{NONE_ADDRESS, h};
  to_front(victim);
  return {false, NONE_ADDRESS, &cells_[first]};
}

}  // namespace fulmex::fst::raw
