/*
 * Collects serialized records in one in-memory block and hands that block to a compressor once it
 * outgrows its limit. Both ways of storing a document append the record's bytes and its start
 * offset, then share one size check. Stacking and closing go through the same send step first,
 * which keeps documents in id order. A block leaves as its records, their start offsets and the
 * offset count; either a local compressor or a dedicated thread takes it, and close moves that
 * compressor out.
 */
#include "fulmex/src/store/store_writer.h"

#include "fulmex/src/document/binary_value_serializer.h"

namespace fulmex::store {

namespace {

// Appends to a byte vector it borrows: records go straight into the block.
class AppendWriter final : public common::Write {
 public:
  explicit AppendWriter(std::vector<uint8_t>& out) : out_(&out) {}
  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return {};
  }
  IoResult<void> flush() override { return {}; }

 private:
  std::vector<uint8_t>* out_;
};

// Little-endian, lowest byte first: 258 becomes the bytes 2, 1, 0, 0.
void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

IoResult<StoreWriter> StoreWriter::create(std::unique_ptr<common::TerminatingWrite> output,
                                          Compressor compressor, uint64_t block_size,
                                          bool dedicated_thread) {
  StoreWriter writer(compressor, block_size);
  BlockCompressorImpl impl(compressor, std::move(output));
  if (dedicated_thread) {
    VORN_ASSIGN_OR_RETURN(writer.dedicated_, DedicatedThreadBlockCompressorImpl::start(std::move(impl)));
  } else {
    writer.local_ = std::make_unique<BlockCompressorImpl>(std::move(impl));
  }
  return writer;
}

IoResult<void> StoreWriter::store_document(const document::CompactDoc& doc,
                                           const schema::Schema& schema) {
  // Doubles as the new record's start offset, so it must be read before anything is appended.
  const size_t rollback = current_block_.size();
  AppendWriter out(current_block_);
  auto written = document::serialize_stored_fields(doc, schema, out);
  if (!written.ok()) {
    // A half-written record would shift every later one in the block.
    current_block_.resize(rollback);
    return written;
  }
  // Recorded only once serialization has succeeded, so a failed document leaves neither bytes nor
  // an offset behind.
  doc_offsets_.push_back(static_cast<uint32_t>(rollback));
  return after_record();
}

IoResult<void> StoreWriter::store_raw_document(std::span<const uint8_t> record) {
  doc_offsets_.push_back(static_cast<uint32_t>(current_block_.size()));
  current_block_.insert(current_block_.end(), record.begin(), record.end());
  return after_record();
}

// Checks the limit with the new record already in the block, so a block may exceed it by its last
// record. An error from here leaves that record held; storing it again would add it twice.
IoResult<void> StoreWriter::after_record() {
  ++num_docs_in_block_;
  // 8 bytes are charged per document although an offset takes 4: blocks
  // close a little early, which is part of the format's block sizes.
  if (current_block_.size() + 8 * doc_offsets_.size() > block_size_) {
    return send_current_block_to_compressor();
  }
  return {};
}

IoResult<void> StoreWriter::stack_store(StoreReader reader) {
  VORN_RETURN_IF_ERROR(send_current_block_to_compressor());
  if (local_) return local_->stack(reader);
  return dedicated_->send(BlockCompressorMessage::stack(std::move(reader)));
}

IoResult<void> StoreWriter::send_current_block_to_compressor() {
  if (current_block_.empty()) return {};
  const size_t records_len = current_block_.size();
  for (uint32_t offset : doc_offsets_) append_u32(current_block_, offset);
  // Two records of 10 and 500 bytes give offsets 0 and 10 and the count 2: 510 + 8 + 4 = 522
  // bytes.
  append_u32(current_block_, static_cast<uint32_t>(doc_offsets_.size()));
  IoResult<void> sent;
  if (local_) {
    sent = local_->compress_block_and_write(current_block_, num_docs_in_block_);
  } else if (dedicated_) {
    // The thread gets a copy, because the block must still be here if the send fails.
    sent = dedicated_->send(
        BlockCompressorMessage::add_block(std::vector<uint8_t>(current_block_), num_docs_in_block_));
  } else {
    sent = common::IoError(common::IoError::Kind::kOther, "the doc store writer is closed");
  }
  if (!sent.ok()) {
    // Cuts the offsets and count off again; a retry appends them anew, and a later record must
    // directly follow the earlier ones.
    current_block_.resize(records_len);
    return sent;
  }
  current_block_.clear();
  doc_offsets_.clear();
  num_docs_in_block_ = 0;
  return {};
}

IoResult<void> StoreWriter::close() && {
  VORN_RETURN_IF_ERROR(send_current_block_to_compressor());
  if (local_) {
    std::unique_ptr<BlockCompressorImpl> impl = std::move(local_);
    return std::move(*impl).close();
  }
  if (!dedicated_) return common::IoError(common::IoError::Kind::kOther, "the doc store writer is closed");
  std::unique_ptr<DedicatedThreadBlockCompressorImpl> dedicated = std::move(dedicated_);
  return dedicated->close();
}

}  // namespace fulmex::store
