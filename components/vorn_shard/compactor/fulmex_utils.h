// The output index of a compaction assembled from its inputs' engine files:
// one meta.json listing every input's segments, and hard links to every
// other index file. No data is copied: inputs and output must lie on one
// file system.
//
// Every routine here touches the disk synchronously; async callers run them
// on the blocking pool.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace vorn::shard::compactor::fulmex_utils {

// The parsed "index/meta.json" of the fragment in `frag_folder`. Errors
// "Failed to read {}" (the file) over the I/O error, "Failed to parse {},
// content={}" over the parser's.
base::Result<json::Value> read_index_meta(const std::string& frag_folder);

// The first meta with its "segments" array extended by every later meta's
// segment entries, in order and unchanged; every other member comes from
// the first meta alone. Pairs are (fragment folder, parsed meta.json).
base::Result<json::Value> combine_index_metas(std::vector<std::pair<std::string, json::Value>> metas);

// The text meta.json gets: 2-space indentation, the members of every object
// in ascending byte order of their keys, integers exact, no final newline.
base::Result<std::string> render_index_meta(const json::Value& meta);

// Renders `meta` and writes it to `frag_folder`/index/meta.json, creating or
// truncating it. Error "Failed to write to {}" over the I/O error.
base::Status write_index_meta(const std::string& frag_folder, const json::Value& meta);

// Hard-links every file below `input_frag_folder`/index (recursively, names
// beginning with "." left out) except the top-level meta.json into
// `output_index_folder` under the same relative path. An existing name is
// an error: "Create hard link failed, old_path={}, new_path={}".
base::Status copy_one_index_data(const std::string& input_frag_folder, const std::string& output_index_folder);

// read_index_meta of every input, combine_index_metas, write_index_meta.
base::Status combine_frag_index_metas(const std::string& output_folder, const std::vector<std::string>& inputs);
// copy_one_index_data of every input into the output's index folder.
base::Status combine_frag_index_data(const std::string& output_folder, const std::vector<std::string>& inputs);
// Metas, then data.
base::Status combine_frag_indexes(const std::string& output_folder, const std::vector<std::string>& inputs);

}  // namespace vorn::shard::compactor::fulmex_utils
