// `DocStoreFooter`: the 28 bytes at the end of a document store body that
// say where the skip index starts and how blocks are compressed. Byte
// layout: docs/formats/engine-doc-store.md.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/src/index/index_settings.h"

namespace fulmex::store {

using index::Compressor;

// The version this writer produces; readers accept 1 and 2.
inline constexpr uint32_t kDocStoreVersion = 2;

struct DocStoreFooter {
  static constexpr size_t kSizeInBytes = 28;

  uint32_t version = kDocStoreVersion;
  uint64_t skip_index_offset = 0;  // also the length of the data section
  Compressor compressor = Compressor::kLz4;

  // u32 LE version, u64 LE offset, u8 compressor id, 15 zero bytes.
  std::array<uint8_t, kSizeInBytes> serialize() const;
  // Reads the 28 bytes. A version other than 1 or 2 fails with kInvalidData
  // "Invalid doc store version {}"; a compressor id other than 0 or 1 with
  // kInvalidData "unknown compressor id {}". The reserved bytes are ignored.
  static common::IoResult<DocStoreFooter> deserialize(std::span<const uint8_t, kSizeInBytes> bytes);
};

}  // namespace fulmex::store
