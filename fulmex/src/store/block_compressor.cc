/*
 * Writes the store file front to back: compressed blocks, then the skip index, then the footer.
 * Each new block's byte range is read off the counting writer and registered as a checkpoint,
 * which also sets the first document number of the next block. The threaded variant moves the same
 * writer object into a worker that handles queued messages in order until the channel closes or a
 * step fails. The worker's outcome sits in shared state that the producer reads after joining, so
 * a write error surfaces at a later send or at close.
 */
#include "fulmex/src/store/block_compressor.h"

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "fulmex/common/panic.h"
#include "fulmex/common/thread_name.h"
#include "fulmex/src/store/block_codec.h"
#include "fulmex/src/store/doc_store_footer.h"

namespace fulmex::store {

using common::IoError;

namespace {

constexpr size_t kChannelCapacity = 3;

IoError other(std::string message) { return IoError(IoError::Kind::kOther, std::move(message)); }

}  // namespace

// ---- BlockCompressorImpl ----

BlockCompressorImpl::BlockCompressorImpl(Compressor compressor,
                                         std::unique_ptr<common::TerminatingWrite> output)
    : compressor_(compressor), output_(std::move(output)) {}

IoResult<void> BlockCompressorImpl::compress_block_and_write(std::span<const uint8_t> block,
                                                             uint32_t num_docs_in_block) {
  // A checkpoint with an empty document range would match no document in a skip index seek.
  if (num_docs_in_block == 0) common::panic("the doc store writer sent an empty block");
  VORN_RETURN_IF_ERROR(compress_block(compressor_, block, compressed_));
  const uint64_t start = output_.bytes_written();
  VORN_RETURN_IF_ERROR(output_.write_all(compressed_));
  const uint64_t end = output_.bytes_written();
  register_checkpoint(
      Checkpoint{first_doc_in_block_, first_doc_in_block_ + num_docs_in_block, start, end});
  return {};
}

// The end of cp becomes the start of the next block, whether cp comes from a new block or a
// stacked store.
void BlockCompressorImpl::register_checkpoint(const Checkpoint& cp) {
  skip_index_.insert(cp);
  first_doc_in_block_ = cp.doc_end;
}

IoResult<void> BlockCompressorImpl::stack(const StoreReader& reader) {
  if (reader.compressor() != compressor_) {
    return IoError(IoError::Kind::kInvalidInput,
                   fmt::format("cannot stack a doc store compressed with {} into one "
                               "compressed with {}",
                               index::compressor_name(reader.compressor()),
                               index::compressor_name(compressor_)));
  }
  // Both shifts are taken up front because the write below moves the byte count and each
  // registered checkpoint moves first_doc_in_block_.
  const uint32_t doc_shift = first_doc_in_block_;
  const uint64_t byte_shift = output_.bytes_written();
  // Checked before anything is written, so that a refusal leaves this
  // store as it was.
  uint32_t last_doc = 0;
  for (LayerCursor walk = reader.skip_index().checkpoints(); auto cp = walk.next();) {
    last_doc = cp->doc_end;
  }
  if (last_doc > std::numeric_limits<uint32_t>::max() - doc_shift) {
    return IoError(IoError::Kind::kInvalidInput,
                   fmt::format("stacking {} documents after {} overflows document ids", last_doc,
                               doc_shift));
  }
  VORN_ASSIGN_OR_RETURN(const OwnedBytes data, reader.data_section());
  VORN_RETURN_IF_ERROR(output_.write_all(data.as_span()));
  for (LayerCursor walk = reader.skip_index().checkpoints(); auto cp = walk.next();) {
    // After 100 documents and 5000 bytes, a checkpoint of documents 0 to 8 and bytes 0 to 120
    // becomes 100 to 108 and 5000 to 5120.
    register_checkpoint(Checkpoint{cp->doc_start + doc_shift, cp->doc_end + doc_shift,
                                   cp->byte_start + byte_shift, cp->byte_end + byte_shift});
  }
  return {};
}

IoResult<void> BlockCompressorImpl::close() && {
  // Taken before the skip index is written, so the footer records where the data section ends.
  const uint64_t skip_index_offset = output_.bytes_written();
  VORN_RETURN_IF_ERROR(std::move(skip_index_).serialize_into(output_));
  const DocStoreFooter footer{kDocStoreVersion, skip_index_offset, compressor_};
  VORN_RETURN_IF_ERROR(output_.write_all(footer.serialize()));
  VORN_RETURN_IF_ERROR(output_.flush());
  return output_.terminate_ref();
}

// ---- DedicatedThreadBlockCompressorImpl ----

struct DedicatedThreadBlockCompressorImpl::Shared {
  BoundedChannel<BlockCompressorMessage> channel{kChannelCapacity};
  // Written by the thread before it ends; read after joining it.
  IoResult<void> result;
  bool panicked = false;
};

namespace {

IoResult<void> compress_until_closed(BoundedChannel<BlockCompressorMessage>& channel,
                                     BlockCompressorImpl impl) {
  while (std::optional<BlockCompressorMessage> message = channel.recv()) {
    if (message->stack_reader) {
      VORN_RETURN_IF_ERROR(impl.stack(*message->stack_reader));
    } else {
      VORN_RETURN_IF_ERROR(impl.compress_block_and_write(message->block, message->num_docs_in_block));
    }
  }
  // recv gives nothing both when a closed channel is drained and when it is abandoned. This check
  // tells them apart, so an abandoned file gets no footer.
  if (channel.abandoned()) return other("the doc store writer was dropped before close");
  return std::move(impl).close();
}

}  // namespace

IoResult<std::unique_ptr<DedicatedThreadBlockCompressorImpl>>
DedicatedThreadBlockCompressorImpl::start(BlockCompressorImpl impl) {
  std::unique_ptr<DedicatedThreadBlockCompressorImpl> self(new DedicatedThreadBlockCompressorImpl());
  self->shared_ = std::make_shared<Shared>();
  try {
    self->thread_.emplace([shared = self->shared_, impl = std::move(impl)]() mutable {
      common::set_os_thread_name("docstore-compressor-thread");
      // An exception leaving a thread function would end the process, so it becomes a flag for the
      // producer.
      try {
        shared->result = compress_until_closed(shared->channel, std::move(impl));
      } catch (...) {
        shared->panicked = true;
      }
      // Runs after success, error and exception alike, once the outcome is stored. Without it a
      // producer waiting on a full channel would wait for ever after the worker stops.
      shared->channel.close_receiver();
    });
  } catch (const std::system_error& e) {
    return other(fmt::format("failed to start docstore-compressor-thread: {}", e.what()));
  }
  return self;
}

DedicatedThreadBlockCompressorImpl::~DedicatedThreadBlockCompressorImpl() {
  // No thread means it failed to start or was already joined. Otherwise it must be joined here,
  // since destroying a joinable std::thread terminates the process.
  if (!thread_) return;
  shared_->channel.close_sender(/*abandon=*/true);
  thread_->join();
}

IoResult<void> DedicatedThreadBlockCompressorImpl::send(BlockCompressorMessage message) {
  if (shared_->channel.send(std::move(message))) return {};
  VORN_RETURN_IF_ERROR(harvest_thread_result());
  return other("Unidentified error.");
}

IoResult<void> DedicatedThreadBlockCompressorImpl::close() {
  shared_->channel.close_sender(/*abandon=*/false);
  return harvest_thread_result();
}

IoResult<void> DedicatedThreadBlockCompressorImpl::harvest_thread_result() {
  if (!thread_) return other("Thread already joined.");
  thread_->join();
  thread_.reset();
  // Tested first because after an exception result still has its default value, which means
  // success.
  if (shared_->panicked) return other("Compressing thread panicked.");
  return std::move(shared_->result);
}

}  // namespace fulmex::store
