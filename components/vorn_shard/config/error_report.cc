#include "vorn_shard/config/error_report.h"

#include <algorithm>

#include <fmt/format.h>

#include "text/utf8.h"

namespace vorn::shard::config {

namespace {

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A light reader of the keys on one line, enough to tell whether a key can
// still be read; it never judges values beyond skipping them.
class LineKeys {
 public:
  explicit LineKeys(std::string_view line) : line_(line) {}

  // True when the line starts with a key the reader could take, dotted and
  // quoted parts included, followed by "=", and every key of an inline
  // table given as its value (nested ones too) reads the same way.
  bool readable() {
    if (!key_and_equals()) return false;
    blanks();
    return !at('{') || inline_table();
  }

 private:
  bool at(char c) const { return i_ < line_.size() && line_[i_] == c; }
  void blanks() {
    while (i_ < line_.size() && is_blank(line_[i_])) ++i_;
  }

  // A quoted part starting at the quote; false when it does not close.
  bool quoted() {
    const char quote = line_[i_++];
    while (i_ < line_.size() && line_[i_] != quote) i_ += (quote == '"' && line_[i_] == '\\') ? 2 : 1;
    if (i_ >= line_.size()) return false;
    ++i_;
    return true;
  }

  bool key_and_equals() {
    while (true) {
      blanks();
      if (i_ >= line_.size()) return false;
      if (is_bare_key_char(line_[i_])) {
        while (i_ < line_.size() && is_bare_key_char(line_[i_])) ++i_;
      } else if (at('"') || at('\'')) {
        if (!quoted()) return false;
      } else {
        return false;
      }
      blanks();
      if (!at('.')) break;
      ++i_;
    }
    if (!at('=')) return false;
    ++i_;
    return true;
  }

  // Skips one value that is not an inline table; false when a quoted part
  // or a bracket does not close on the line.
  bool other_value() {
    int depth = 0;
    while (i_ < line_.size()) {
      const char c = line_[i_];
      if (c == '"' || c == '\'') {
        if (!quoted()) return false;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) return true;
        --depth;
      } else if (c == ',' && depth == 0) {
        return true;
      }
      ++i_;
    }
    return depth == 0;
  }

  // An inline table starting at its "{": every key readable.
  bool inline_table() {
    ++i_;
    blanks();
    if (at('}')) return true;
    while (true) {
      if (!key_and_equals()) return false;
      blanks();
      if (at('{')) {
        if (!inline_table()) return false;
      } else if (!other_value()) {
        return false;
      }
      blanks();
      if (at('}')) {
        ++i_;
        return true;
      }
      if (!at(',')) return false;
      ++i_;
    }
  }

  std::string_view line_;
  std::size_t i_ = 0;
};

// `line` with the bytes `mask` hides as '*', and, when its keys cannot be
// read (a damaged name such as `acces{_key = "..."`, at its start or inside
// an inline table), everything after its first quote too: what follows may
// be a credential under a name we no longer recognise. Same length as `line`.
std::string hidden_line(const SecretMask& mask, std::string_view line, std::size_t line_offset) {
  std::string out = mask.apply(line, line_offset);
  if (!LineKeys(line).readable()) {
    const std::size_t quote = line.find_first_of("\"'");
    if (quote != std::string_view::npos) std::fill(out.begin() + quote + 1, out.end(), '*');
  }
  return out;
}

// Control bytes as \xNN, so that a report never carries them raw to a
// terminal or a log.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_control(static_cast<unsigned char>(c))) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// toml++ quotes the text it stumbled on ("saw 'x'"); on a line that hides
// a credential that text may be part of it.
std::string redact_quoted(std::string_view message) {
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t open = message.find('\'', pos);
    const std::size_t close = open == std::string_view::npos ? open : message.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    out.append(message.substr(pos, open + 1 - pos));
    out.append("***'");
    pos = close + 1;
  }
  out.append(message.substr(pos));
  return out;
}

}  // namespace

std::string format_report(std::size_t line, std::size_t column, std::string_view line_text,
                          std::size_t carets, std::string_view message) {
  const std::string gutter(fmt::formatted_size("{}", line) + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", line, column,
                     gutter, line, line_text, gutter, std::string(column, ' '),
                     std::string(std::max<std::size_t>(carets, 1), '^'), message);
}

std::string positioned_report(const SourceText& src, const SecretMask& mask,
                              const toml::source_region& region, std::string_view message,
                              ReportedMessage kind) {
  const std::size_t line = region.begin.line == 0 ? 1 : region.begin.line;
  const std::size_t column = region.begin.line == 0 ? 1 : std::max<std::size_t>(region.begin.column, 1);
  const std::size_t line_start = src.line_start(line);
  const std::string hidden = hidden_line(mask, src.line(line), line_start);

  const std::size_t begin = src.offset(line, column) - line_start;
  std::size_t end = begin;
  if (region.end.line > line) {
    end = hidden.size();
  } else if (region.end.line == line) {
    end = std::min(hidden.size(), src.offset(line, region.end.column) - line_start);
  }
  end = std::max(end, begin);
  // A point at a control byte: the carets cover its whole escape.
  if (end == begin && begin < hidden.size() && is_control(static_cast<unsigned char>(hidden[begin]))) ++end;

  // Counted on the excerpt as shown: a masked multi-byte character becomes
  // several '*', an escaped control byte four characters. A position past
  // the end of the line (an error at the end of the text) keeps its
  // distance from the line's end.
  const std::string before = escape_controls(std::string_view(hidden).substr(0, begin));
  const std::string span = escape_controls(std::string_view(hidden).substr(begin, end - begin));
  const std::string after = escape_controls(std::string_view(hidden).substr(end));
  const std::size_t chars_before = system::text::count_chars(src.line(line).substr(0, begin));
  const std::size_t beyond_line = column - 1 > chars_before ? column - 1 - chars_before : 0;
  const std::size_t shown_column = system::text::count_chars(before) + 1 + beyond_line;

  std::string shown_message(message);
  if (kind == ReportedMessage::kReaders && hidden != src.line(line)) shown_message = redact_quoted(message);
  return format_report(line, shown_column, before + span + after, span.empty() ? 1 : span.size(),
                       escape_controls(shown_message));
}

}  // namespace vorn::shard::config
