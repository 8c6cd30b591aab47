/*
 * Mode 1 drops the text entirely, its length included; a mode other than 0 or 1 gets the marked
 * form.
 */
#include "vorn_shard/cdc/line_redaction.h"

#include "log_wrappers/value.h"

namespace vorn::shard::cdc {

std::string redacted_line(std::string_view line) {
  switch (log_wrappers::redact_info_log()) {
    case 0: return std::string(line);
    case 1: return "?";
    default: {
      std::string out = "\u2039";
      out.append(line);
      out += "\u203A";
      return out;
    }
  }
}

}  // namespace vorn::shard::cdc
