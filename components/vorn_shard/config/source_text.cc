/*
 * Splits a text into lines once, on construction, and answers position queries from the table of
 * line starts. The table always begins with 0, so even an empty text has one line. Columns count
 * characters while offsets count bytes, so both conversions walk UTF-8 within one line.
 */
#include "vorn_shard/config/source_text.h"

#include "text/utf8.h"

namespace vorn::shard::config {

SourceText::SourceText(std::string_view text) : text_(text) {
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts_.push_back(i + 1);
  }
}

std::string_view SourceText::line(std::size_t line) const {
  if (line == 0 || line > line_starts_.size()) return {};
  const std::size_t begin = line_starts_[line - 1];
  std::size_t end = line < line_starts_.size() ? line_starts_[line] - 1 : text_.size();
  // Only a "\r" followed by "\n" is dropped; one that ends the whole text stays in its line.
  if (end > begin && text_[end - 1] == '\r' && line < line_starts_.size()) --end;
  return text_.substr(begin, end - begin);
}

std::size_t SourceText::line_start(std::size_t line) const {
  if (line == 0) return 0;
  if (line > line_starts_.size()) return text_.size();
  return line_starts_[line - 1];
}

std::size_t SourceText::offset(std::size_t line, std::size_t column) const {
  const std::string_view l = this->line(line);
  std::size_t pos = 0;
  for (std::size_t c = 1; c < column && pos < l.size(); ++c) {
    pos += system::text::decode_utf8(l, pos).length;
  }
  return line_start(line) + pos;
}

SourceText::Position SourceText::position(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  // The last line start at or before the offset.
  const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  const std::size_t line = static_cast<std::size_t>(it - line_starts_.begin());
  const std::size_t start = line_starts_[line - 1];
  return {line, system::text::count_chars(text_.substr(start, offset - start)) + 1};
}

}  // namespace vorn::shard::config
