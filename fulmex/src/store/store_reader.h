// `StoreReader`: opens a segment's `.store` body, decodes its skip index and
// hands out decompressed blocks and the raw records of stored documents.
// Byte layout: docs/formats/engine-doc-store.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/byte_range.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/ownedbytes/owned_bytes.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/index/index_settings.h"
#include "fulmex/src/store/block_cache.h"
#include "fulmex/src/store/checkpoint.h"
#include "fulmex/src/store/skip_index.h"

namespace fulmex::store {

using index::Compressor;
using ownedbytes::FileSlice;
using ownedbytes::OwnedBytes;

// The byte range of the record at `position` within a decompressed block
// (record bytes, u32 LE offset per record, u32 LE record count). A position
// beyond the count is InternalError "Attempted to read doc from wrong
// block"; a position equal to it is an unexpected-end IoError "failed to
// fill whole buffer"; a block too short for its count, or offsets that
// descend or pass the offset table, are DataCorruption.
Result<ownedbytes::ByteRange> block_read_index(const OwnedBytes& block, uint32_t position);

// Documents alive in a segment: true keeps document `doc` in iter_raw.
using AlivePredicate = std::function<bool(uint32_t doc)>;

class RawDocIter;

struct CacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
};

// A value type: copies share the file, the skip index and the block cache
// (with its counters), and may be used from any thread at once.
class StoreReader {
 public:
  // Opens a store body (the file without the directory's common footer),
  // caching up to `cache_num_blocks` decompressed blocks (0: no cache). A
  // body under 28 bytes fails with kUnexpectedEof "File corrupted. The file
  // is smaller than Footer::SIZE_IN_BYTES (len={}).", a bad footer as
  // DocStoreFooter::deserialize says, a skip-index offset past the body or a
  // bad skip index as SkipIndex::open says. The file's read error unchanged.
  static common::IoResult<StoreReader> open(const FileSlice& body, size_t cache_num_blocks);

  // The decompressed block of `checkpoint` (a checkpoint of this reader's
  // skip index), from the cache or read and decompressed (then cached). The
  // bytes stay valid on their own. Errors: the file's, decompress_block's,
  // or kInvalidData for a byte range outside the data section.
  common::IoResult<OwnedBytes> read_block(const Checkpoint& checkpoint) const;

  // The record of document `doc`, a view into its shared block. A document
  // past the last block is InvalidArgument.
  Result<OwnedBytes> get(uint32_t doc) const;

  // Every document in ascending id order for which `alive` holds (all of
  // them when `alive` is empty); see RawDocIter. The iterator holds a copy
  // of this reader and is independent of it.
  RawDocIter iter_raw(AlivePredicate alive = {}) const;

  // The whole data section, read from the file; the file's error unchanged.
  common::IoResult<OwnedBytes> data_section() const { return data_.read_bytes(); }
  const SkipIndex& skip_index() const { return *skip_index_; }
  Compressor compressor() const { return compressor_; }
  uint32_t doc_store_version() const { return version_; }
  uint64_t data_num_bytes() const { return data_.len(); }
  uint64_t skip_index_num_bytes() const { return skip_index_num_bytes_; }
  // The counters of block reads served from the cache and decompressed.
  CacheStats cache_stats() const;

 private:
  struct Counters {
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
  };

  StoreReader() = default;

  FileSlice data_;
  std::shared_ptr<const SkipIndex> skip_index_;
  std::shared_ptr<BlockCache> cache_;  // null when the capacity is 0
  std::shared_ptr<Counters> counters_;
  uint64_t skip_index_num_bytes_ = 0;
  Compressor compressor_ = Compressor::kNone;
  uint32_t version_ = 0;
};

// Walks the stored documents of a reader. Each block is read once, when the
// walk reaches it; a block that fails to read yields an IoError "error when
// reading block in doc store" (of the failure's kind) for each of its alive
// documents, and the walk goes on with the next block. Yielded records are
// views into their shared block and stay valid on their own.
class RawDocIter {
 public:
  // The next alive document's record, or nothing at the end.
  std::optional<Result<OwnedBytes>> next();

 private:
  friend class StoreReader;
  RawDocIter(StoreReader reader, AlivePredicate alive);
  void enter_block(const Checkpoint& cp);

  StoreReader reader_;
  AlivePredicate alive_;
  LayerCursor cursor_;
  std::optional<Checkpoint> current_;
  std::optional<common::IoResult<OwnedBytes>> block_;
  uint32_t doc_ = 0;
  uint32_t last_doc_ = 0;
  uint32_t position_ = 0;
};

}  // namespace fulmex::store
