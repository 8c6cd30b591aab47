/*
 * Packs the footer into fixed byte positions and reads it back, checking the version and the
 * compressor id. Shifting bytes by hand keeps the layout the same on machines of either byte
 * order.
 */
#include "fulmex/src/store/doc_store_footer.h"

#include <cstring>

#include <fmt/format.h>

namespace fulmex::store {

using common::IoError;

namespace {

template <typename T>
void put_le(uint8_t* at, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T>
T get_le(const uint8_t* at) {
  T v = 0;
  // Widened to T before shifting, because a byte promoted to int cannot be shifted by the 32 to 56
  // bits a u64 needs.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(at[i]) << (8 * i);
  return v;
}

}  // namespace

std::array<uint8_t, DocStoreFooter::kSizeInBytes> DocStoreFooter::serialize() const {
  // Zero-filled, so bytes 13 to 27 are written as zeros.
  std::array<uint8_t, kSizeInBytes> out{};
  put_le<uint32_t>(out.data(), version);
  put_le<uint64_t>(out.data() + 4, skip_index_offset);
  out[12] = static_cast<uint8_t>(compressor);
  return out;
}

common::IoResult<DocStoreFooter> DocStoreFooter::deserialize(
    std::span<const uint8_t, kSizeInBytes> bytes) {
  DocStoreFooter footer;
  footer.version = get_le<uint32_t>(bytes.data());
  if (footer.version != 1 && footer.version != 2) {
    return IoError(IoError::Kind::kInvalidData,
                   fmt::format("Invalid doc store version {}", footer.version));
  }
  footer.skip_index_offset = get_le<uint64_t>(bytes.data() + 4);
  const uint8_t id = bytes[12];
  // Checked before the cast, so footer.compressor becomes 0 or 1.
  if (id > 1) {
    return IoError(IoError::Kind::kInvalidData, fmt::format("unknown compressor id {}", id));
  }
  footer.compressor = static_cast<Compressor>(id);
  return footer;
}

}  // namespace fulmex::store
