/*
 * Opens a store body from its end: the footer gives the offset that splits the rest into data
 * section and skip index. A lookup goes through the skip index to a checkpoint, from there to a
 * decompressed block, cached or read from the file, and last through the offset table at the
 * block's end to the record. The raw iterator walks the checkpoints in order instead and keeps the
 * current block between calls.
 */
#include "fulmex/src/store/store_reader.h"

#include <fmt/format.h>

#include "fulmex/src/store/block_codec.h"
#include "fulmex/src/store/doc_store_footer.h"
#include "fulmex/common/little_endian.h"

namespace fulmex::store {

using common::IoError;
using common::IoResult;
using ownedbytes::ByteRange;

namespace {

FulmexError corrupt_block(std::string what) {
  return DataCorruption::comment_only("doc store block corrupted: " + std::move(what));
}

}  // namespace

// Works backwards from the end of the block. For records of 3, 5 and 2 bytes the block has 26
// bytes: the count 3 fills the last 4, the offsets 0, 3 and 8 the 12 before them, so the records
// end at 10 and position 1 is [3, 8).
Result<ByteRange> block_read_index(const OwnedBytes& block, uint32_t position) {
  const uint64_t len = block.len();
  if (len < 4) return corrupt_block(fmt::format("{} bytes cannot hold a document count", len));
  const uint32_t n = common::load_le32(block.data() + len - 4);
  if (position > n) return FulmexError::internal_error("Attempted to read doc from wrong block");
  // The product is taken in 64 bits so that a large count cannot wrap. This test has to come
  // before the subtraction below, which would otherwise underflow.
  if (uint64_t{n} * 4 > len - 4) {
    return corrupt_block(fmt::format("{} bytes cannot hold {} document offsets", len, n));
  }
  const uint64_t offsets_start = len - 4 - uint64_t{n} * 4;
  if (position == n) {
    return FulmexError(IoError(IoError::Kind::kUnexpectedEof, "failed to fill whole buffer"));
  }
  const uint64_t start = common::load_le32(block.data() + offsets_start + 4 * uint64_t{position});
  // The last record has no following offset to end it, so it runs up to the offset table.
  const uint64_t end = position + 1 == n
                           ? offsets_start
                           : common::load_le32(block.data() + offsets_start + 4 * (uint64_t{position} + 1));
  if (start > end || end > offsets_start) {
    return corrupt_block(fmt::format("document {} spans [{}..{}) with records ending at {}",
                                     position, start, end, offsets_start));
  }
  return ByteRange{start, end};
}

IoResult<StoreReader> StoreReader::open(const FileSlice& body, size_t cache_num_blocks) {
  if (body.len() < DocStoreFooter::kSizeInBytes) {
    return IoError(IoError::Kind::kUnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES "
                               "(len={}).",
                               body.len()));
  }
  auto [rest, footer_slice] = body.split_from_end(DocStoreFooter::kSizeInBytes);
  VORN_ASSIGN_OR_RETURN(const OwnedBytes footer_bytes, footer_slice.read_bytes());
  VORN_ASSIGN_OR_RETURN(
      const DocStoreFooter footer,
      DocStoreFooter::deserialize(
          std::span<const uint8_t, DocStoreFooter::kSizeInBytes>(footer_bytes.data(),
                                                                 DocStoreFooter::kSizeInBytes)));
  // An offset equal to the length passes here and leaves an empty skip index, which
  // SkipIndex::open then refuses because it finds no layer count.
  if (footer.skip_index_offset > rest.len()) {
    return IoError(IoError::Kind::kInvalidData,
                   fmt::format("doc store skip-index offset {} lies past the {} bytes before "
                               "its footer",
                               footer.skip_index_offset, rest.len()));
  }
  auto [data, skip_slice] = rest.split(footer.skip_index_offset);
  VORN_ASSIGN_OR_RETURN(OwnedBytes skip_bytes, skip_slice.read_bytes());
  // Passing the length of the data section lets open refuse checkpoints that end beyond it.
  VORN_ASSIGN_OR_RETURN(SkipIndex skip_index, SkipIndex::open(skip_bytes, data.len()));

  StoreReader reader;
  reader.data_ = data;
  reader.skip_index_ = std::make_shared<const SkipIndex>(std::move(skip_index));
  if (cache_num_blocks > 0) reader.cache_ = std::make_shared<BlockCache>(cache_num_blocks);
  reader.counters_ = std::make_shared<Counters>();
  reader.skip_index_num_bytes_ = skip_slice.len();
  reader.compressor_ = footer.compressor;
  reader.version_ = footer.version;
  return reader;
}

IoResult<OwnedBytes> StoreReader::read_block(const Checkpoint& checkpoint) const {
  const uint64_t key = checkpoint.byte_start;
  if (cache_) {
    if (std::optional<OwnedBytes> hit = cache_->get(key)) {
      counters_->hits.fetch_add(1, std::memory_order_relaxed);
      return *std::move(hit);
    }
  }
  // Counted before the read, so a failed read is a miss too. Relaxed order is enough because the
  // counters guard no other data.
  counters_->misses.fetch_add(1, std::memory_order_relaxed);
  VORN_ASSIGN_OR_RETURN(
      OwnedBytes stored,
      data_.checked_read_bytes_slice(ByteRange{checkpoint.byte_start, checkpoint.byte_end}));
  VORN_ASSIGN_OR_RETURN(OwnedBytes block, decompress_block(compressor_, std::move(stored)));
  // Reached only after a successful decompression, so errors are not cached. Lookup and insertion
  // are separate steps: two threads that miss the same block may both decompress it and both count
  // a miss.
  if (cache_) cache_->put(key, block);
  return block;
}

Result<OwnedBytes> StoreReader::get(uint32_t doc) const {
  VORN_ASSIGN_OR_RETURN(const std::optional<Checkpoint> cp, lift_io(skip_index_->seek(doc)));
  if (!cp) {
    return FulmexError::invalid_argument(
        fmt::format("document {} is past the last block of the doc store", doc));
  }
  VORN_ASSIGN_OR_RETURN(const OwnedBytes block, lift_io(read_block(*cp)));
  // Positions count from the block's first document: document 3 in a block of documents [2, 4) is
  // at position 1.
  VORN_ASSIGN_OR_RETURN(const ByteRange range, block_read_index(block, doc - cp->doc_start));
  return block.read_bytes(range);
}

RawDocIter StoreReader::iter_raw(AlivePredicate alive) const {
  return RawDocIter(*this, std::move(alive));
}

CacheStats StoreReader::cache_stats() const {
  // The two loads are separate, so while other threads read, the pair may not belong to one single
  // moment.
  return CacheStats{counters_->hits.load(std::memory_order_relaxed),
                    counters_->misses.load(std::memory_order_relaxed)};
}

RawDocIter::RawDocIter(StoreReader reader, AlivePredicate alive)
    : reader_(std::move(reader)),
      alive_(std::move(alive)),
      cursor_(reader_.skip_index().checkpoints()) {
  // A second cursor finds the end of the last block, since walking cursor_ would use it up.
  // Without checkpoints last_doc_ stays 0 and next() ends at once.
  LayerCursor first_walk = reader_.skip_index().checkpoints();
  while (std::optional<Checkpoint> cp = first_walk.next()) last_doc_ = cp->doc_end;
  if (std::optional<Checkpoint> cp = cursor_.next()) enter_block(*cp);
}

void RawDocIter::enter_block(const Checkpoint& cp) {
  current_ = cp;
  // Keeps the result even when it is an error, so next() can report it for the block's documents
  // without reading again.
  block_ = reader_.read_block(cp);
  position_ = 0;
}

std::optional<Result<OwnedBytes>> RawDocIter::next() {
  while (doc_ < last_doc_) {
    // A loop rather than one step: the opened index has no empty blocks, but
    // this keeps positions right whatever the checkpoints hold.
    while (current_ && doc_ >= current_->doc_end) {
      std::optional<Checkpoint> cp = cursor_.next();
      if (!cp) {
        current_.reset();
        block_.reset();
        break;
      }
      enter_block(*cp);
    }
    // Both counters advance before the alive test. If a deleted document did not move position_,
    // the documents after it in the block would get the wrong records.
    const uint32_t doc = doc_++;
    const uint32_t position = position_++;
    if (alive_ && !alive_(doc)) continue;
    if (!current_) {
      return Result<OwnedBytes>(DataCorruption::comment_only(
          "the current checkpoint in the doc store iterator is none, this should never happen"));
    }
    // Keeps the kind of the read error but replaces its text. doc_ has already moved on, so the
    // following call continues with the next document.
    if (!block_->ok()) {
      return Result<OwnedBytes>(
          FulmexError(IoError(block_->error().kind(), "error when reading block in doc store")));
    }
    const OwnedBytes& block = block_->value();
    auto range = block_read_index(block, position);
    if (!range.ok()) return Result<OwnedBytes>(std::move(range).error());
    return Result<OwnedBytes>(block.read_bytes(range.value()));
  }
  return std::nullopt;
}

}  // namespace fulmex::store
