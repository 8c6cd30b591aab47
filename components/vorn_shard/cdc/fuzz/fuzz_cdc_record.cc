// Arbitrary bytes as the text of a CDC object: every line either parses into
// a record that keeps its text and answers validation and column reads, or
// fails with the parse error that names the line; as an object key, the
// bytes either give a next key of the same shape or a clear error. The
// common-shape reader either declines a line or reads what the strict
// reader reads, and on a text that is UTF-8 it answers the same when told
// so as when it checks every character itself. The vectorized UTF-8 check
// finds what the walk by character finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "text/utf8.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_shard/cdc/cdc_file_name.h"
#include "vorn_shard/cdc/cdc_lines.h"
#include "vorn_shard/cdc/cdc_log.h"
#include "vorn_shard/cdc/cdc_log_fast.h"

using namespace vorn::shard::cdc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::size_t> invalid = vorn::system::text::first_invalid_utf8(text);
  if (invalid != vorn::system::text::first_invalid_utf8_by_char(text)) std::abort();
  LineCursor lines(text);
  vorn::ColumnInfo column;
  column.set_column_name("c");
  while (auto line = lines.next()) {
    if (is_blank_line(line->text)) continue;
    auto common = decode_common_cdc_event(line->text);
    if (common) {
      auto strict = parse_cdc_event_strict(line->text);
      if (!strict.ok() || *common != *strict) std::abort();
    }
    if (!invalid) {
      // Every line of a UTF-8 text is UTF-8 too.
      auto told = decode_common_cdc_event(line->text, LineBytes::kValidUtf8);
      if (told.has_value() != common.has_value() || (told && *told != *common)) std::abort();
    }
    auto log = CDCLog::parse(std::string(line->text), "p/CDC00000000000000000001.json", line->number);
    if (!log.ok()) {
      if (!log.error().message().starts_with("Failed to parse CDC json=")) std::abort();
      continue;
    }
    if (log->line() != line->text) std::abort();
    auto outcome = log->validate();
    if (outcome.ok() && *outcome == Validation::kValid) {
      // A valid record has its one row to read from.
      auto index_value = log->get_index_column_value(column);
      auto pk_value = log->get_pk_column_value(column);
      if (pk_value.ok() && (!index_value.ok() || *index_value != *pk_value)) std::abort();
    }
  }
  auto next = next_seq_file(text);
  if (next.ok() && (next->size() != text.size() || !is_cdc_file_name(*next))) std::abort();
  return 0;
}
