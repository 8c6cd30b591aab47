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

// Whose words a report's message is: ours (which never quote a credential)
// or the TOML reader's, which quote the text it stumbled on.
enum class ReportedMessage { kOurs, kReaders };

// The report for `region` of `src`. The excerpt is the region's first line
// with the bytes that `mask` hides shown as '*' and, on a line that does not
// start with a readable `key =`, everything after its first quote as '*'
// too; control bytes (below 0x20 except tab, and 0x7f) are shown as \xNN,
// in the message as well. The column is counted on that excerpt, so that the
// carets stand under the reported bytes; the span ends at the region's end or
// at the end of its first line. A region without a position (line 0) is
// reported at line 1, column 1. A reader's message on a line that hides
// anything has every '...' part replaced by '***'.
std::string positioned_report(const SourceText& src, const SecretMask& mask,
                              const toml::source_region& region, std::string_view message,
                              ReportedMessage kind = ReportedMessage::kOurs);

}  // namespace vorn::shard::config
