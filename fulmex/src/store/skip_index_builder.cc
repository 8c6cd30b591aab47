/*
 * Builds the layers bottom up. An inserted checkpoint lands in layer 0, and a block that reaches
 * capacity is serialized at once and carried as a single checkpoint into the layer above, so one
 * insert can ripple through several layers. Serializing flushes the partly filled blocks in the
 * same upward direction before the header and the layers are written.
 */
#include "fulmex/src/store/skip_index_builder.h"

#include "fulmex/common/vint.h"

namespace fulmex::store {

std::optional<Checkpoint> LayerBuilder::flush_block() {
  if (block_.is_empty()) return std::nullopt;
  const uint64_t start = buffer_.size();
  block_.serialize(buffer_);
  const uint64_t end = buffer_.size();
  const Checkpoint cp{block_[0].doc_start, block_[block_.len() - 1].doc_end, start, end};
  block_.clear();
  return cp;
}

void SkipIndexBuilder::insert(const Checkpoint& checkpoint) {
  Checkpoint carried = checkpoint;
  for (size_t i = 0;; ++i) {
    if (i == layers_.size()) layers_.emplace_back();
    LayerBuilder& layer = layers_[i];
    layer.push(carried);
    if (layer.pending() < kCheckpointBlockCapacity) return;
    carried = *layer.flush_block();
  }
}

common::IoResult<void> SkipIndexBuilder::serialize_into(common::Write& out) && {
  std::optional<Checkpoint> carried;
  for (LayerBuilder& layer : layers_) {
    // No size test here: the pending block holds at most 7 before the push.
    if (carried) layer.push(*carried);
    // Assigned even when nothing was pending, so a lower layer's checkpoint is not pushed a second
    // time further up. After 9 inserts, layer 0 flushes its leftover checkpoint and layer 1 ends
    // with 2.
    carried = layer.flush_block();
  }
  // What the top layer carries out is not needed: that layer is one block.
  std::vector<uint8_t> header;
  common::VInt::serialize_into_vec(layers_.size(), header);
  uint64_t end = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->bytes().size();
    common::VInt::serialize_into_vec(end, header);
  }
  VORN_RETURN_IF_ERROR(out.write_all(header));
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    VORN_RETURN_IF_ERROR(out.write_all(it->bytes()));
  }
  return {};
}

}  // namespace fulmex::store
