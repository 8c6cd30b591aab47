// The back half of a store writer: compresses finished blocks, writes them,
// records their checkpoints, stacks other stores, and at close writes the
// skip index and the footer. Either on the caller's thread
// (`BlockCompressorImpl`) or on a dedicated thread fed through a channel of
// 3 messages (`DedicatedThreadBlockCompressorImpl`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "fulmex/common/counting_writer.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/src/index/index_settings.h"
#include "fulmex/src/store/bounded_channel.h"
#include "fulmex/src/store/checkpoint.h"
#include "fulmex/src/store/skip_index_builder.h"
#include "fulmex/src/store/store_reader.h"

namespace fulmex::store {

using common::IoResult;
using index::Compressor;

// Owns the store's output file. Not copyable; one user at a time.
class BlockCompressorImpl {
 public:
  // `output` (not null) is the store file's writer, normally buffered.
  BlockCompressorImpl(Compressor compressor, std::unique_ptr<common::TerminatingWrite> output);
  BlockCompressorImpl(BlockCompressorImpl&&) = default;
  BlockCompressorImpl& operator=(BlockCompressorImpl&&) = default;
  BlockCompressorImpl(const BlockCompressorImpl&) = delete;
  BlockCompressorImpl& operator=(const BlockCompressorImpl&) = delete;

  // Compresses and writes one finished block of `num_docs_in_block` (> 0)
  // documents and records its checkpoint. The writer's or the codec's error.
  IoResult<void> compress_block_and_write(std::span<const uint8_t> block, uint32_t num_docs_in_block);
  // Appends the data section of `reader` unchanged and records its
  // checkpoints shifted to follow this store's. A reader with another
  // compressor, or whose documents would overflow 32-bit ids, is refused
  // with kInvalidInput; otherwise the read or write error.
  IoResult<void> stack(const StoreReader& reader);
  // Writes the skip index and the footer, flushes and terminates the file.
  IoResult<void> close() &&;

  uint64_t bytes_written() const { return output_.bytes_written(); }

 private:
  void register_checkpoint(const Checkpoint& cp);

  Compressor compressor_;
  uint32_t first_doc_in_block_ = 0;
  SkipIndexBuilder skip_index_;
  std::vector<uint8_t> compressed_;
  common::CountingWriter output_;
};

// What the producer hands the compressor thread, in order: a finished block
// (offsets and count already appended) or a store to stack. A plain struct
// rather than a variant: g++ 12 reports moves of such a variant through the
// channel as uses of uninitialized members.
struct BlockCompressorMessage {
  static BlockCompressorMessage add_block(std::vector<uint8_t> block, uint32_t num_docs_in_block) {
    BlockCompressorMessage m;
    m.block = std::move(block);
    m.num_docs_in_block = num_docs_in_block;
    return m;
  }
  static BlockCompressorMessage stack(StoreReader reader) {
    BlockCompressorMessage m;
    m.stack_reader = std::make_unique<StoreReader>(std::move(reader));
    return m;
  }

  std::vector<uint8_t> block;
  uint32_t num_docs_in_block = 0;
  std::unique_ptr<StoreReader> stack_reader;  // set for a stack message
};

// Runs a BlockCompressorImpl on the thread "docstore-compressor-thread".
// The thread is always joined: by the send that finds it gone, by
// harvest_thread_result at close, or by the destructor, which abandons the
// unsent work and leaves the file unfinished (no skip index, no footer).
class DedicatedThreadBlockCompressorImpl {
 public:
  // Starts the thread; the I/O error (kOther) when it cannot be started.
  static IoResult<std::unique_ptr<DedicatedThreadBlockCompressorImpl>> start(BlockCompressorImpl impl);
  DedicatedThreadBlockCompressorImpl(const DedicatedThreadBlockCompressorImpl&) = delete;
  DedicatedThreadBlockCompressorImpl& operator=(const DedicatedThreadBlockCompressorImpl&) = delete;
  ~DedicatedThreadBlockCompressorImpl();

  // Queues `message`, waiting while 3 are queued. When the thread has ended:
  // its error (joining it), "Unidentified error." if it ended well, and
  // "Thread already joined." once it was joined.
  IoResult<void> send(BlockCompressorMessage message);
  // Lets the thread drain the queue and close the file, then joins it and
  // gives its result; "Thread already joined." when it was joined already.
  IoResult<void> close();

 private:
  struct Shared;
  DedicatedThreadBlockCompressorImpl() = default;
  IoResult<void> harvest_thread_result();

  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> thread_;  // absent once joined
};

}  // namespace fulmex::store
