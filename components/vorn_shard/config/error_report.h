// The positioned report of a configuration error:
//
//   TOML parse error at line 2, column 1
//     |
//   2 | [frag_writer]
//     | ^^^^^^^^^^^^^
//   missing field `local_data_path`
//
// Every line ends with "\n". The column counts characters; the carets count
// bytes of the reported span on that line (at least one).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "vorn_shard/config/secret_mask.h"
#include "vorn_shard/config/source_text.h"

namespace vorn::shard::config {

// The five lines for a 1-based line and column, the (already masked) text of
// that line, the number of carets and the message.
std::string format_report(std::size_t line, std::size_t column, std::string_view line_text,
                          std::size_t carets, std::string_view message);

// The report for `region` of `src`: the excerpt is the region's first line
// with the bytes that `mask` hides shown as '*', and the column is counted on
// that excerpt, so that the carets stand under the reported bytes; the span
// ends at the region's end or at the end of its first line. A region without
// a position (line 0) is reported at line 1, column 1.
std::string positioned_report(const SourceText& src, const SecretMask& mask,
                              const toml::source_region& region, std::string_view message);

}  // namespace vorn::shard::config
