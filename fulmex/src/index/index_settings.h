// The index-wide settings stored in meta.json: how the document store
// compresses and sizes its blocks.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "json/reader.h"
#include "json/writer.h"

namespace fulmex::index {

// Document-store block compression. The numbers are the compressor ids the
// document store writes into its files.
enum class Compressor : uint8_t {
  kNone = 0,
  kLz4 = 1,
};

// "none" / "lz4".
std::string_view compressor_name(Compressor c);

struct IndexSettings {
  Compressor docstore_compression = Compressor::kLz4;
  bool docstore_compress_dedicated_thread = true;
  uint64_t docstore_blocksize = 16384;

  friend bool operator==(const IndexSettings&, const IndexSettings&) = default;
};

// Writes the settings object: "docstore_compression", then
// "docstore_compress_dedicated_thread" only when false, then
// "docstore_blocksize".
void write_index_settings(vorn::json::Writer& w, const IndexSettings& settings);

// Reads the settings object (or its array form); absent members default.
// A compression name starting with "zstd" is refused with its own message.
vorn::base::Result<IndexSettings> read_index_settings(vorn::json::Reader& r);

}  // namespace fulmex::index
