// `SkipIndexBuilder`: collects one checkpoint per stored block and writes
// the layered skip index of a document store. Layer 0 gets the blocks'
// checkpoints; every serialized run of 8 checkpoints of layer k becomes one
// checkpoint of layer k+1, whose byte range is where that run sits inside
// layer k's bytes. Byte layout: docs/formats/engine-doc-store.md.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/src/store/checkpoint.h"

namespace fulmex::store {

// One layer under construction: its serialized blocks and the pending one.
class LayerBuilder {
 public:
  // Serializes the pending block into the layer's bytes and empties it; the
  // returned checkpoint spans its documents and its byte range within this
  // layer. Nothing when the pending block is empty.
  std::optional<Checkpoint> flush_block();
  // Precondition: `cp` follows the pending block's last checkpoint.
  void push(const Checkpoint& cp) { block_.push(cp); }
  size_t pending() const { return block_.len(); }
  const std::vector<uint8_t>& bytes() const { return buffer_; }

 private:
  std::vector<uint8_t> buffer_;
  CheckpointBlock block_;
};

class SkipIndexBuilder {
 public:
  // Adds the checkpoint of the next block. Precondition: it follows the
  // previous one (the writer's invariant; the process stops otherwise).
  void insert(const Checkpoint& cp);
  // Flushes every layer and writes the index: VInt layer count, VInt end
  // offset of each layer, then the layers, coarsest first and layer 0 last.
  // The builder is spent afterwards. The writer's error is returned unchanged.
  common::IoResult<void> serialize_into(common::Write& out) &&;

 private:
  std::vector<LayerBuilder> layers_;
};

}  // namespace fulmex::store
