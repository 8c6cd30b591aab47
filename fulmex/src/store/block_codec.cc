/*
 * Turns a block into its stored form and back, with uncompressed blocks copied through and LZ4
 * blocks carrying a length prefix. Compression makes room for the prefix and the worst-case
 * output, then trims to what the codec wrote. Decompression treats the prefix as a claim: it is
 * bounded against the input size before it sizes the allocation, and the decoded length must then
 * match it exactly.
 */
#include "fulmex/src/store/block_codec.h"
#include "fulmex/common/little_endian.h"

#include <lz4.h>

#include <climits>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace fulmex::store {

using common::IoError;
using ownedbytes::OwnedBytes;

namespace {

constexpr size_t kLengthPrefix = 4;

IoError invalid(std::string message) { return IoError(IoError::Kind::kInvalidData, std::move(message)); }

}  // namespace

common::IoResult<void> compress_block(Compressor compressor, std::span<const uint8_t> block,
                                      std::vector<uint8_t>& out) {
  out.clear();
  if (compressor == Compressor::kNone) {
    out.insert(out.end(), block.begin(), block.end());
    return {};
  }
  // LZ4 takes int lengths, so the size is checked before the narrowing cast to src_len.
  if (block.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return invalid(fmt::format("doc store block of {} bytes is too large for LZ4", block.size()));
  }
  const int src_len = static_cast<int>(block.size());
  const int bound = LZ4_compressBound(src_len);
  out.resize(kLengthPrefix + static_cast<size_t>(bound));
  const int written =
      LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                           reinterpret_cast<char*>(out.data() + kLengthPrefix), src_len, bound);
  if (written <= 0 && src_len > 0) {
    return invalid("LZ4 compression of a doc store block failed");
  }
  out.resize(kLengthPrefix + static_cast<size_t>(written));
  const uint32_t len = static_cast<uint32_t>(block.size());
  // Lowest byte first: a length of 300 is stored as 44, 1, 0, 0.
  for (size_t i = 0; i < kLengthPrefix; ++i) out[i] = static_cast<uint8_t>(len >> (8 * i));
  return {};
}

// For 10 compressed bytes the limit is 10 * 255 + 16 = 2566.
uint64_t max_lz4_decompressed_len(uint64_t compressed_len) { return compressed_len * 255 + 16; }

common::IoResult<OwnedBytes> decompress_block(Compressor compressor, OwnedBytes stored) {
  if (compressor == Compressor::kNone) {
    // A buffer of its own, so that a cached block never pins the whole
    // file's bytes through a shared owner.
    return OwnedBytes(std::vector<uint8_t>(stored.as_span().begin(), stored.as_span().end()));
  }
  if (stored.len() < kLengthPrefix) {
    return invalid(fmt::format("doc store block of {} bytes lacks its 4-byte length prefix",
                               stored.len()));
  }
  const uint8_t* p = stored.data();
  const uint32_t len = common::load_le32(p);
  const uint64_t compressed_len = stored.len() - kLengthPrefix;
  // The first test keeps a few corrupt bytes from requesting a huge buffer; the two INT_MAX tests
  // guard the casts to int in the decoder call.
  if (len > max_lz4_decompressed_len(compressed_len) || len > static_cast<uint32_t>(INT_MAX) ||
      compressed_len > static_cast<uint64_t>(INT_MAX)) {
    return invalid(fmt::format(
        "doc store block claims {} decompressed bytes from {} compressed bytes, data corruption",
        len, compressed_len));
  }
  // Not zero-filled first: the decoder writes every byte it reports, and
  // a short decode is refused below.
  std::shared_ptr<uint8_t[]> out = std::make_shared_for_overwrite<uint8_t[]>(len);
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(p + kLengthPrefix),
                                      reinterpret_cast<char*>(out.get()),
                                      static_cast<int>(compressed_len), static_cast<int>(len));
  if (got < 0) {
    // A result of -8 is reported as offset 7.
    return invalid(fmt::format("LZ4 block decoding failed at input offset {}", -got - 1));
  }
  if (static_cast<uint32_t>(got) != len) {
    return invalid("doc store block not completely decompressed, data corruption");
  }
  // Read before the move below empties out. The aliasing constructor then shares ownership of the
  // array while pointing at its bytes, so they live as long as that owner.
  const uint8_t* data = out.get();
  return OwnedBytes(std::shared_ptr<const void>(std::move(out), data),
                    std::span<const uint8_t>(data, len));
}

}  // namespace fulmex::store
