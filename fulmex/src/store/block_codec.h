// The compression of one document-store block: none (the block as it is) or
// LZ4 (u32 LE uncompressed length, then one raw LZ4 block, no frame).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/owned_bytes.h"
#include "fulmex/src/index/index_settings.h"

namespace fulmex::store {

using index::Compressor;

// Replaces the content of `out` with the stored form of `block`; `out`
// keeps its capacity between calls. An LZ4 failure (a block of 2 GiB or
// more) is kInvalidData.
common::IoResult<void> compress_block(Compressor compressor, std::span<const uint8_t> block,
                                      std::vector<uint8_t>& out);

// The largest uncompressed length an LZ4 block of `compressed_len` bytes
// can decode to (the format expands at most 255-fold, plus a short tail).
// A length prefix above it is corrupt, and is refused before allocating.
uint64_t max_lz4_decompressed_len(uint64_t compressed_len);

// The uncompressed block of a stored one. None: the same bytes. LZ4, each
// kInvalidData: fewer than 4 bytes; a length prefix that the compressed
// bytes cannot produce; a codec failure; and "doc store block not
// completely decompressed, data corruption" when fewer bytes come out than
// the prefix says.
common::IoResult<ownedbytes::OwnedBytes> decompress_block(Compressor compressor,
                                                          ownedbytes::OwnedBytes stored);

}  // namespace fulmex::store
