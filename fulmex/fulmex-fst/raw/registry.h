// The builder's bounded cache of recently written nodes: equal nodes are
// written once while they stay in the cache, so the transducer is nearly,
// not always, minimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fulmex/common/populating_allocator.h"
#include "fulmex/fulmex-fst/raw/node.h"

namespace fulmex::fst::raw {

// One cell: the node's address (NONE_ADDRESS when empty) and its hash. The
// cells sit apart from their nodes so that the table scanned on every
// lookup stays small enough for the cache; a node is only compared when
// its hash matches.
struct RegistryCell {
  CompiledAddr addr = NONE_ADDRESS;
  uint64_t hash = 0;
};

// A copy of a node as the registry keeps it, reused from node to node.
// Most nodes have one transition: it is held in place, so comparing or
// replacing such a node touches no memory beyond this copy.
struct RegistryNode {
  Output final_output = 0;
  bool is_final = false;
  uint32_t num_trans = 0;
  Transition first;                 // the transition, when there is one
  std::vector<Transition> several;  // all of them, when there are more

  bool equals(const BuilderNode& node) const {
    if (is_final != node.is_final || final_output != node.final_output || num_trans != node.trans.size()) {
      return false;
    }
    if (num_trans == 0) return true;
    if (num_trans == 1) return first == node.trans[0];
    return several == node.trans;
  }
  void assign(const BuilderNode& node) {
    final_output = node.final_output;
    is_final = node.is_final;
    num_trans = static_cast<uint32_t>(node.trans.size());
    if (num_trans == 1) {
      first = node.trans[0];
    } else if (num_trans > 1) {
      several.assign(node.trans.begin(), node.trans.end());
    }
  }
};

class Registry {
 public:
  // `table_size` buckets of `mru_size` cells each (fewer than 2^32 cells in
  // all), all empty. Zero buckets make a registry that caches nothing.
  Registry(size_t table_size, size_t mru_size);

  // The result of a lookup: the cached address, or the cell that the caller
  // fills with the node's address once written (null when caching nothing).
  struct Entry {
    bool found = false;
    CompiledAddr addr = NONE_ADDRESS;
    RegistryCell* cell = nullptr;
  };
  // Looks `node` up; on a miss the bucket's least recently used cell takes a
  // copy of it. The returned cell stays valid until the next call.
  Entry entry(const BuilderNode& node);

 private:
  static uint64_t hash(const BuilderNode& node);
  // Every builder makes a registry, and the cells and nodes are written all
  // over from the first keys on: they are mapped in one call each.
  std::vector<RegistryCell, common::PopulatingAllocator<RegistryCell>> cells_;
  // The node of cells_[i] is nodes_[node_of_[i]]. A bucket's cells move to
  // keep their order of use; their nodes stay where they are, and this
  // small index moves with the cells instead.
  std::vector<uint32_t> node_of_;
  std::vector<RegistryNode, common::PopulatingAllocator<RegistryNode>> nodes_;
  size_t table_size_;
  size_t mru_size_;
};

}  // namespace fulmex::fst::raw
