// `SkipIndex`: the reading side of the document store's layered skip index
// (skip_index_builder.h). The layers stay sub-ranges of the bytes they were
// opened from. Byte layout: docs/formats/engine-doc-store.md.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/owned_bytes.h"
#include "fulmex/src/store/checkpoint.h"

namespace fulmex::store {

using ownedbytes::OwnedBytes;

// Walks the checkpoints of one layer in order. A value type; keeps the
// layer's bytes alive.
class LayerCursor {
 public:
  explicit LayerCursor(OwnedBytes layer) : rest_(std::move(layer)) {}

  // The next checkpoint, nothing at the layer's end, or the decoding error
  // of a corrupt checkpoint block (after which the cursor stays at its end).
  common::IoResult<std::optional<Checkpoint>> try_next();
  // As try_next, for layers already checked by SkipIndex::open: an error
  // there cannot happen and ends the walk like the layer's end.
  std::optional<Checkpoint> next();

 private:
  OwnedBytes rest_;
  CheckpointBlock block_;
  size_t position_ = 0;
};

// Immutable after open; safe to read from many threads.
class SkipIndex {
 public:
  // The empty index: no layers.
  SkipIndex() = default;

  // Decodes the header (VInt layer count, VInt end offsets counted from the
  // byte after the header) and checks the finest layer completely: its
  // checkpoints start at document 0 and byte 0, each follows the one before,
  // and none ends past `data_len` bytes. A header VInt that runs past the
  // end fails with kInvalidData "Reach end of buffer while reading VInt";
  // end offsets that descend or pass the end, and a bad finest layer, fail
  // with kInvalidData too.
  static common::IoResult<SkipIndex> open(OwnedBytes bytes, uint64_t data_len);

  // The layers in file order, coarsest first.
  const std::vector<OwnedBytes>& layers() const { return layers_; }
  // The checkpoints of the finest layer (one per stored block), in order;
  // none without layers.
  LayerCursor checkpoints() const;
  // The finest layer's checkpoint whose document range holds `doc`, found
  // through the coarser layers; nothing when `doc` is past the last block.
  // A coarser layer that points outside the layer below fails with
  // kInvalidData.
  common::IoResult<std::optional<Checkpoint>> seek(uint32_t doc) const;

 private:
  explicit SkipIndex(std::vector<OwnedBytes> layers) : layers_(std::move(layers)) {}

  std::vector<OwnedBytes> layers_;
};

}  // namespace fulmex::store
