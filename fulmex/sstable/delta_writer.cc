/*
 * Builds blocks from coded keys and a value section and sends them through a small write buffer.
 * Keys gather in memory until flush_block puts the values before them, compresses the pair if that
 * makes it smaller, and writes a 5-byte header and the payload. Offsets count buffered bytes, so
 * they are right before anything reaches the output. The destructor only frees the zstd context,
 * so flush must be called at the end or buffered bytes are lost.
 */
#include "fulmex/sstable/delta_writer.h"

#include <zstd.h>

#include <string>

#include "fulmex/sstable/leb128.h"

namespace fulmex::sstable {
namespace {

constexpr size_t kWriteBuffer = 8192;

// Stores payload plus flag as a little-endian length: a 10-byte payload gives 0B 00 00 00, then
// the flag.
void put_block_header(uint8_t (&h)[5], size_t payload_len, uint8_t flag) {
  const uint32_t len = static_cast<uint32_t>(payload_len + 1);
  for (int i = 0; i < 4; ++i) h[i] = static_cast<uint8_t>(len >> (8 * i));
  h[4] = flag;
}

common::IoError zstd_error(size_t code) {
  return common::IoError(common::IoError::Kind::kOther,
                         std::string("zstd compression failed: ") + ZSTD_getErrorName(code));
}

}  // namespace

DeltaWriter::DeltaWriter(common::Write& out) : out_(&out) {
  buf_.reserve(kWriteBuffer);
}

DeltaWriter::~DeltaWriter() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_)); }

// Keep 3 with 5 new bytes packs into 0x53. Keep 1 with an empty suffix must not be passed, since
// it would give 0x01, the mark of the long form; strictly ascending keys never produce it.
void DeltaWriter::write_key(size_t keep, std::span<const uint8_t> suffix) {
  const size_t add = suffix.size();
  if (keep < 16 && add < 16) {
    keys_.push(static_cast<uint8_t>(keep | (add << 4)));
  } else {
    // One mark and two varints of up to 10 bytes each. Keep 300 with 2 new bytes gives 01 AC 02
    // 02.
    uint8_t header[21] = {0x01};
    size_t n = 1;
    for (uint64_t v : {uint64_t{keep}, uint64_t{add}}) {
      while (v >= 0x80) {
        header[n++] = static_cast<uint8_t>(v) | 0x80;
        v >>= 7;
      }
      header[n++] = static_cast<uint8_t>(v);
    }
    keys_.append(std::span<const uint8_t>(header, n));
  }
  keys_.append(suffix);
}

IoResult<void> DeltaWriter::drain() {
  if (buf_.empty()) return {};
  auto r = out_->write_all(buf_);
  // On failure the buffer and the count stay as they were, so position() doesn't change.
  if (!r.ok()) return r;
  written_ += buf_.size();
  buf_.clear();
  return {};
}

IoResult<void> DeltaWriter::write_raw(std::span<const uint8_t> bytes) {
  // Draining first keeps the bytes in order. With 8000 bytes buffered, 500 more cause a drain and
  // are then buffered, while a piece above 8192 goes straight to the output.
  if (buf_.size() + bytes.size() > kWriteBuffer) {
    VORN_RETURN_IF_ERROR(drain());
    if (bytes.size() > kWriteBuffer) {
      VORN_RETURN_IF_ERROR(out_->write_all(bytes));
      written_ += bytes.size();
      return {};
    }
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<void> DeltaWriter::flush() {
  VORN_RETURN_IF_ERROR(drain());
  return out_->flush();
}

IoResult<std::optional<ByteRange>> DeltaWriter::flush_block(ValueWriter& values) {
  if (keys_.empty()) return std::optional<ByteRange>();
  // Taken before the header is written, so the returned range includes it: a plain 1000-byte
  // payload at offset 100 gives 100 to 1105.
  const uint64_t start = position();
  scratch_.clear();
  // Values come first because the reader loads them to learn where the keys begin.
  values.serialize_block(scratch_);
  values.clear();
  const size_t payload = scratch_.size() + keys_.size();
  uint8_t header[5];
  bool compressed = false;
  if (payload > kCompressMinPayload) {
    scratch_.insert(scratch_.end(), keys_.span().begin(), keys_.span().end());
    if (cctx_ == nullptr) cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr) return common::IoError(common::IoError::Kind::kOther, "zstd compression failed: out of memory");
    compressed_.resize(ZSTD_compressBound(payload));
    // ZSTD_compressCCtx starts a new frame with fresh parameters each call,
    // so a reused context gives the same bytes as a new one.
    const size_t z = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(cctx_), compressed_.data(),
                                       compressed_.size(), scratch_.data(), payload, kZstdLevel);
    if (ZSTD_isError(z)) return zstd_error(z);
    // Output that is no smaller is dropped and the block is stored plain.
    if (z < payload) {
      compressed = true;
      compressed_.resize(z);
    }
  }
  if (compressed) {
    put_block_header(header, compressed_.size(), 1);
    VORN_RETURN_IF_ERROR(write_raw(header));
    VORN_RETURN_IF_ERROR(write_raw(compressed_));
  } else {
    put_block_header(header, payload, 0);
    VORN_RETURN_IF_ERROR(write_raw(header));
    // scratch_ holds the value section, possibly followed by the keys.
    VORN_RETURN_IF_ERROR(write_raw(std::span<const uint8_t>(scratch_).first(payload - keys_.size())));
    VORN_RETURN_IF_ERROR(write_raw(keys_.span()));
  }
  // The next block starts with no previous key, so its first key must be written with keep 0.
  keys_.clear();
  scratch_.clear();
  return std::optional<ByteRange>(ByteRange{start, position()});
}

}  // namespace fulmex::sstable
