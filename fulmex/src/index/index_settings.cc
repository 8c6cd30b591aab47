/*
 * Converts IndexSettings to and from its JSON form. Writing emits members directly, while reading
 * goes through a record description that refers to a table of compressor names. Both descriptions
 * are built on first use and kept for the life of the process. The writer's omissions rely on the
 * reader's defaults, so the two must change together.
 */
#include "fulmex/src/index/index_settings.h"

#include <optional>
#include <string>

#include "base/never_destroyed.h"
#include "json/enum.h"
#include "json/record.h"

namespace fulmex::index {

namespace json = vorn::json;

// A value outside the enumerators falls through to "none".
std::string_view compressor_name(Compressor c) {
  switch (c) {
    case Compressor::kNone: return "none";
    case Compressor::kLz4: return "lz4";
  }
  return "none";
}

void write_index_settings(json::Writer& w, const IndexSettings& settings) {
  w.begin_object();
  w.key("docstore_compression").string(compressor_name(settings.docstore_compression));
  // True is what the reader assumes for an absent member, so leaving it out loses nothing.
  if (!settings.docstore_compress_dedicated_thread) {
    w.key("docstore_compress_dedicated_thread").boolean(false);
  }
  w.key("docstore_blocksize").u64(settings.docstore_blocksize);
  w.end_object();
}

namespace {

const json::Enum<Compressor>& compressor_reader() {
  static const auto& reader =
      vorn::base::never_destroyed(json::Enum<Compressor>()
          .unit("none", Compressor::kNone)
          .unit("lz4", Compressor::kLz4)
          .on_unknown([](std::string_view name) -> std::optional<std::string> {
            // zstd blocks are a build feature this engine never has; say so
            // rather than listing the two names we know.
            if (name.starts_with("zstd")) {
              // The suffix is dropped: "zstd(compression_level=5)" gets this same text.
              return "unsupported variant `zstd`, please enable Fulmex's `zstd-compression` feature";
            }
            // No message of its own, so the reader reports its usual unknown-variant error listing
            // the accepted names.
            return std::nullopt;
          }));
  return reader;
}

// The order of these entries is also the order of the array form: ["none", false, 9] sets
// compression, thread flag and block size.
const json::Record<IndexSettings>& settings_record() {
  static const auto& record =
      vorn::base::never_destroyed(json::Record<IndexSettings>("IndexSettings")
          .defaulted("docstore_compression", &IndexSettings::docstore_compression,
                     compressor_reader())
          .defaulted("docstore_compress_dedicated_thread",
                     &IndexSettings::docstore_compress_dedicated_thread, json::as_bool)
          .defaulted("docstore_blocksize", &IndexSettings::docstore_blocksize,
                     json::as_int<uint64_t>));
  return record;
}

}  // namespace

vorn::base::Result<IndexSettings> read_index_settings(json::Reader& r) { return settings_record()(r); }

}  // namespace fulmex::index
