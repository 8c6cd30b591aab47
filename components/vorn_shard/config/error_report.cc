#include "vorn_shard/config/error_report.h"

#include <algorithm>

#include <fmt/format.h>

#include "text/utf8.h"

namespace vorn::shard::config {

std::string format_report(std::size_t line, std::size_t column, std::string_view line_text,
                          std::size_t carets, std::string_view message) {
  const std::string gutter(fmt::formatted_size("{}", line) + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", line, column,
                     gutter, line, line_text, gutter, std::string(column, ' '),
                     std::string(std::max<std::size_t>(carets, 1), '^'), message);
}

std::string positioned_report(const SourceText& src, const SecretMask& mask,
                              const toml::source_region& region, std::string_view message) {
  const std::size_t line = region.begin.line == 0 ? 1 : region.begin.line;
  const std::size_t column = region.begin.line == 0 ? 1 : std::max<std::size_t>(region.begin.column, 1);
  const std::size_t line_start = src.line_start(line);
  const std::string excerpt = mask.apply(src.line(line), line_start);

  const std::size_t begin = src.offset(line, column) - line_start;
  std::size_t end = begin;
  if (region.end.line > line) {
    end = excerpt.size();
  } else if (region.end.line == line) {
    end = std::min(excerpt.size(), src.offset(line, region.end.column) - line_start);
  }
  const std::size_t carets = end > begin ? end - begin : 1;

  // Counted on the excerpt: a masked multi-byte character becomes several
  // '*'. A position past the end of the line (an error at the end of the
  // text) keeps its distance from the line's end.
  const std::size_t chars_before = system::text::count_chars(src.line(line).substr(0, begin));
  const std::size_t beyond_line = column - 1 > chars_before ? column - 1 - chars_before : 0;
  const std::size_t shown_column =
      system::text::count_chars(std::string_view(excerpt).substr(0, begin)) + 1 + beyond_line;
  return format_report(line, shown_column, excerpt, carets, message);
}

}  // namespace vorn::shard::config
