// `StoreWriter`: writes a segment's `.store` file. Documents are serialized
// one after the other into blocks of about the configured size; each block
// is compressed on its own (on the caller's thread or a dedicated one) and a
// layered skip index maps document ranges to blocks. Byte layout:
// docs/formats/engine-doc-store.md.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/src/document/compact_doc.h"
#include "fulmex/src/index/index_settings.h"
#include "fulmex/src/schema/schema.h"
#include "fulmex/src/store/block_compressor.h"
#include "fulmex/src/store/store_reader.h"

namespace fulmex::store {

using common::IoResult;
using index::Compressor;

// Move-only; one user at a time. Calling order: `create`, any mix of
// store_document, store_raw_document and stack_store in document-id order,
// then `close` once. Documents get consecutive ids from 0; stacked blocks
// take the ids that follow. A writer destroyed without close stops its
// thread and leaves the file unfinished.
class StoreWriter {
 public:
  // Over `output` (not null: the store file's writer, normally the
  // directory's buffered write handle). With `dedicated_thread` the
  // compression runs on "docstore-compressor-thread"; the I/O error when it
  // cannot start. `block_size`: the soft limit of an uncompressed block.
  static IoResult<StoreWriter> create(std::unique_ptr<common::TerminatingWrite> output,
                                      Compressor compressor, uint64_t block_size,
                                      bool dedicated_thread);

  StoreWriter(StoreWriter&&) = default;
  StoreWriter& operator=(StoreWriter&&) = default;
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Appends the record of `doc`'s stored values (pre-tokenized text stored
  // as its text). Precondition: every field of `doc` is in `schema`.
  IoResult<void> store_document(const document::CompactDoc& doc, const schema::Schema& schema);
  // Appends a record serialized already (as RawDocIter yields it).
  IoResult<void> store_raw_document(std::span<const uint8_t> record);
  // Finishes the current block, then appends every block of `reader`
  // unchanged, its documents following the ones stored so far.
  IoResult<void> stack_store(StoreReader reader);
  // Finishes the current block (nothing when it is empty). On failure the
  // block is kept as it was.
  IoResult<void> send_current_block_to_compressor();
  // Writes the last block, the skip index and the footer and terminates the
  // file. The writer is spent afterwards, whatever the result.
  IoResult<void> close() &&;

  // Bytes held for the current block: its capacity plus 4 per offset slot.
  size_t mem_usage() const { return current_block_.capacity() + 4 * doc_offsets_.capacity(); }
  Compressor compressor() const { return compressor_; }

 private:
  StoreWriter(Compressor compressor, uint64_t block_size) : compressor_(compressor), block_size_(block_size) {}
  IoResult<void> after_record();

  Compressor compressor_;
  uint64_t block_size_;
  uint32_t num_docs_in_block_ = 0;
  std::vector<uint32_t> doc_offsets_;
  std::vector<uint8_t> current_block_;
  // Exactly one of the two is set until close.
  std::unique_ptr<BlockCompressorImpl> local_;
  std::unique_ptr<DedicatedThreadBlockCompressorImpl> dedicated_;
};

}  // namespace fulmex::store
