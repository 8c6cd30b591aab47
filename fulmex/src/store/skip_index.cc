/*
 * Finds the block that holds a document by descending through layers, from the coarsest at the
 * front to the block checkpoints at the back. Opening splits the bytes into layers and walks the
 * last one fully, so that plain iteration over it cannot meet an error later. The upper layers are
 * not walked then, which is why a seek checks each read and each byte range as it goes. A cursor
 * decodes one checkpoint block at a time and hands out its entries.
 */
#include "fulmex/src/store/skip_index.h"

#include <span>

#include <fmt/format.h>

#include "fulmex/common/vint.h"

namespace fulmex::store {

using common::IoError;
using common::IoResult;
using common::VInt;

namespace {

IoError corrupt(std::string what) {
  return IoError(IoError::Kind::kInvalidData, "doc store skip index corrupted: " + what);
}

}  // namespace

IoResult<std::optional<Checkpoint>> LayerCursor::try_next() {
  if (position_ == block_.len()) {
    if (rest_.is_empty()) return std::optional<Checkpoint>();
    std::span<const uint8_t> input = rest_.as_span();
    auto decoded = block_.deserialize(input);
    if (!decoded.ok()) {
      // After a failure the cursor is emptied, so the error is returned once and further calls
      // report the end of the layer.
      block_.clear();
      position_ = 0;
      rest_ = OwnedBytes();
      return std::move(decoded).error();
    }
    rest_.drop_front(rest_.len() - input.size());
    position_ = 0;
    if (decoded.value() == CheckpointBlock::Decoded::kEndOfLayer) {
      rest_ = OwnedBytes();
      return std::optional<Checkpoint>();
    }
  }
  return std::optional<Checkpoint>(block_[position_++]);
}

std::optional<Checkpoint> LayerCursor::next() {
  auto cp = try_next();
  // An error looks like the end of the layer here; a caller that must tell them apart uses
  // try_next.
  if (!cp.ok()) return std::nullopt;
  return cp.value();
}

IoResult<SkipIndex> SkipIndex::open(OwnedBytes bytes, uint64_t data_len) {
  std::span<const uint8_t> header = bytes.as_span();
  VORN_ASSIGN_OR_RETURN(const uint64_t num_layers, VInt::deserialize_u64(header));
  // Each end offset takes at least one byte: a count above the bytes left is
  // corrupt, and must not size an allocation.
  if (num_layers > header.size()) {
    if (header.empty()) return common::vint_end_of_buffer_error();
    return corrupt(fmt::format("{} layers announced in {} bytes", num_layers, header.size()));
  }
  std::vector<uint64_t> ends;
  ends.reserve(num_layers);
  for (uint64_t i = 0; i < num_layers; ++i) {
    VORN_ASSIGN_OR_RETURN(const uint64_t end, VInt::deserialize_u64(header));
    ends.push_back(end);
  }
  // End offsets count from the first byte after the header: ends of 30 and 42 give layers 0 to 30
  // and 30 to 42.
  OwnedBytes body = bytes.slice(bytes.len() - header.size(), bytes.len());
  std::vector<OwnedBytes> layers;
  layers.reserve(num_layers);
  uint64_t start = 0;
  for (uint64_t end : ends) {
    if (end < start || end > body.len()) {
      return corrupt(fmt::format("layer range [{}..{}) outside the {} layer bytes", start, end,
                                 body.len()));
    }
    layers.push_back(body.slice(start, end));
    start = end;
  }
  SkipIndex index(std::move(layers));

  // Checked once here so that walking the blocks later cannot fail.
  LayerCursor cursor = index.checkpoints();
  // Starts as all zeros, so the first checkpoint must begin at document 0 and byte 0.
  Checkpoint previous;
  for (;;) {
    VORN_ASSIGN_OR_RETURN(std::optional<Checkpoint> cp, cursor.try_next());
    if (!cp) break;
    if (!cp->follows(previous) || cp->byte_end > data_len) {
      return corrupt(fmt::format("block checkpoint {} after {} in a data section of {} bytes",
                                 cp->debug_string(), previous.debug_string(), data_len));
    }
    previous = *cp;
  }
  return index;
}

LayerCursor SkipIndex::checkpoints() const {
  if (layers_.empty()) return LayerCursor(OwnedBytes());
  return LayerCursor(layers_.back());
}

IoResult<std::optional<Checkpoint>> SkipIndex::seek(uint32_t doc) const {
  if (layers_.empty()) return std::optional<Checkpoint>();
  // The top layer is one block; below it, each coarser checkpoint names the
  // one block of the next layer that covers its documents.
  OwnedBytes range = layers_.front();
  for (size_t layer = 0;; ++layer) {
    LayerCursor cursor(range);
    std::optional<Checkpoint> hit;
    for (;;) {
      VORN_ASSIGN_OR_RETURN(std::optional<Checkpoint> cp, cursor.try_next());
      if (!cp) break;
      if (cp->doc_start <= doc && doc < cp->doc_end) {
        hit = cp;
        break;
      }
    }
    // On the last layer the hit's bytes refer to the data section, so it is the answer; on a layer
    // above they refer to the next layer down.
    if (!hit || layer + 1 == layers_.size()) return hit;
    const OwnedBytes& below = layers_[layer + 1];
    if (hit->byte_start > hit->byte_end || hit->byte_end > below.len()) {
      return corrupt(fmt::format("checkpoint {} points outside a layer of {} bytes",
                                 hit->debug_string(), below.len()));
    }
    // A hit with bytes 20 to 41 narrows the search to those 21 bytes of the layer below.
    range = below.slice(hit->byte_start, hit->byte_end);
  }
}

}  // namespace fulmex::store
