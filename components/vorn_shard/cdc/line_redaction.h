// A CDC line in messages. Lines hold table contents, so they follow the
// process's redaction setting (log_wrappers/value.h) like keys and values do,
// but as text: redaction off shows the line as it is (not as hex).
#pragma once

#include <string>
#include <string_view>

namespace vorn::shard::cdc {

// Off: `line` unchanged; on: "?"; marker mode: the line between U+2039 and
// U+203A. The setting is read once per call.
std::string redacted_line(std::string_view line);

}  // namespace vorn::shard::cdc
