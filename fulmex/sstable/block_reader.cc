/*
 * Cuts queued buffers into length-prefixed blocks and exposes one decoded block at a time, either
 * as a view into the buffer or from a reused decompression buffer. A block is consumed only after
 * it decodes, so an error leaves the queue at the failing block. The long form of a key entry is
 * decoded here too, apart from the inline short form.
 */
#include "fulmex/sstable/block_reader.h"

#include <zstd.h>

#include <string>

#include "fulmex/sstable/leb128.h"
#include "fulmex/common/little_endian.h"

namespace fulmex::sstable {
namespace {

IoError zstd_error(size_t code) {
  return IoError(IoError::Kind::kInvalidData,
                 std::string("zstd decompression failed: ") + ZSTD_getErrorName(code));
}

IoError zstd_failure(const char* what) {
  return IoError(IoError::Kind::kInvalidData, std::string("zstd decompression failed: ") + what);
}

IoError too_large() {
  return IoError(IoError::Kind::kInvalidData, "sstable block decompresses past its size limit");
}

// One zstd frame into `out`, never growing it past kMaxDecodedBlock.
IoResult<void> decompress(ZSTD_DCtx* dctx, std::span<const uint8_t> src,
                          std::vector<uint8_t>& out) {
  // The declared size is checked before any allocation, so a forged header can't force a huge one.
  const unsigned long long size = ZSTD_getFrameContentSize(src.data(), src.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) return zstd_failure("not a zstd frame");
  if (size != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (size > kMaxDecodedBlock) return too_large();
    out.resize(size);
    const size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), src.data(), src.size());
    if (ZSTD_isError(n)) return zstd_error(n);
    if (n != size) return zstd_failure("frame content size mismatch");
    return {};
  }
  // No size in the header: stream into a growing buffer, 1 MiB to start.
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  // The reset drops state that an earlier failed stream may have left in the shared context. Six
  // doublings take this buffer from 1 MiB to the 64 MiB limit.
  out.resize(1u << 20);
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  size_t filled = 0;
  for (;;) {
    // Rebuilt on each pass because growing the vector may move its storage.
    ZSTD_outBuffer o{out.data() + filled, out.size() - filled, 0};
    const size_t rc = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(rc)) return zstd_error(rc);
    filled += o.pos;
    if (rc == 0) break;
    // Tested before the input check: zstd can hold decoded bytes after taking all input, so a full
    // buffer means more room is needed, not that the frame is cut short.
    if (filled == out.size()) {
      if (out.size() >= kMaxDecodedBlock) return too_large();
      out.resize(std::min(out.size() * 2, kMaxDecodedBlock));
    } else if (in.pos == in.size) {
      return zstd_failure("truncated frame");
    }
  }
  out.resize(filled);
  return {};
}

}  // namespace

void BlockReader::DctxFree::operator()(void* p) const { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(p)); }

IoResult<bool> BlockReader::read_block() {
  block_ = {};
  while (!buffers_.empty() && buffers_.front().is_empty()) buffers_.pop_front();
  if (buffers_.empty()) return false;
  ownedbytes::OwnedBytes& buf = buffers_.front();
  if (buf.len() < 4) {
    return IoError(IoError::Kind::kUnexpectedEof, "failed to read block_len");
  }
  const uint8_t* p = buf.data();
  const uint32_t len = common::load_le32(p);
  // The length counts the flag byte and the payload, so a real block has at least 2. A length of
  // 11 means one flag byte and 10 payload bytes, 15 bytes in all with the length field.
  if (len < 2) {
    // The end-of-blocks marker: nothing after it belongs to the blocks.
    buffers_.clear();
    return false;
  }
  // Subtracting on this side can't underflow after the check above. A block must lie within one
  // buffer; it is never joined across two.
  if (buf.len() - 4 < len) {
    return IoError(IoError::Kind::kUnexpectedEof, "failed to read block content");
  }
  const uint8_t flag = p[4];
  const std::span<const uint8_t> payload(p + 5, len - 1);
  if (flag == 1) {
    if (!dctx_owner_) {
      dctx_owner_.reset(ZSTD_createDCtx());
      if (!dctx_owner_) return zstd_failure("out of memory");
    }
    auto r = decompress(static_cast<ZSTD_DCtx*>(dctx_owner_.get()), payload, decoded_);
    if (!r.ok()) return std::move(r).error();
    block_ = decoded_;
  } else {
    // Plain blocks are read in place: the buffer outlives the view.
    block_ = payload;
  }
  buf.drop_front(size_t{4} + len);
  return true;
}

// Entered with `pos` on the 0x01 mark. Keep 20 and add 3 are coded as 01 14 03 plus 3 suffix
// bytes, so `pos` moves by 6. Work is done on a local position and all checks come first, so a
// malformed entry leaves `pos` and `key` unchanged.
bool decode_long_key_entry(std::span<const uint8_t> block, size_t& pos, ByteBuf& key) {
  size_t p = pos + 1;
  auto keep = leb128_read(block, p);
  auto add = keep ? leb128_read(block, p) : std::nullopt;
  if (!add || *keep > key.size() || *add > block.size() - p) return false;
  key.truncate(*keep);
  key.append(block.subspan(p, *add));
  pos = p + *add;
  return true;
}

}  // namespace fulmex::sstable
