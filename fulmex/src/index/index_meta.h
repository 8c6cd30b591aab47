// meta.json, the commit point of an index: which segments are committed, the
// schema, the settings, the last commit's operation stamp and an optional
// payload. Always written whole and replaced atomically, read whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fulmex/src/directory/directory.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/index/index_settings.h"
#include "fulmex/src/index/segment_meta.h"
#include "fulmex/src/schema/schema.h"

namespace fulmex::index {

// The file every commit replaces.
inline constexpr std::string_view kMetaFilepath = "meta.json";

// meta.json in memory, its segments tracked in an index's registry.
struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  schema::Schema schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;
};

// meta.json as parsed, before its segments are tracked.
struct UntrackedIndexMeta {
  std::vector<InnerSegmentMetaRecord> segments;
  IndexSettings index_settings;
  schema::Schema schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;

  // Registers every segment record in `registry`.
  IndexMeta track(SegmentMetaRegistry& registry) const;
};

// The text of meta.json without its final line feed: pretty JSON, two-space
// indentation, members in the file's fixed order.
std::string index_meta_to_pretty_json(const IndexMeta& meta);

// Parses meta.json's text (members in any order, array form accepted, only
// whitespace after the value). Errors are the JSON reader's.
vorn::base::Result<UntrackedIndexMeta> parse_index_meta(std::string_view text);

// Writes meta.json for a commit: the pretty text plus a line feed, the
// directory synced, then the file replaced atomically. Every failure is an
// IoError; nothing is written after the first one.
Result<void> save_metas(const IndexMeta& meta, const directory::Directory& dir);

// The first meta.json of a new index: no segments, opstamp 0, no payload;
// the directory is synced once more afterwards.
Result<void> save_new_metas(const schema::Schema& schema, const IndexSettings& settings,
                            const directory::Directory& dir);

// Reads meta.json whole and tracks its segments in `registry`. A missing or
// unreadable file is an OpenReadError; text that is not UTF-8 or does not
// parse is DataCorruption naming "meta.json".
Result<IndexMeta> load_metas(const directory::Directory& dir, SegmentMetaRegistry& registry);

}  // namespace fulmex::index
